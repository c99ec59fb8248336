# Deleted tax ids (delnodes.dmp) among those a query was asked about.
#
# A function that answers a taxdump's merged tax ids for their replacements
# says so in a warning (resolve_tax_ids()); one that answers NA for its
# deleted tax ids says that too, in a warning of the class that taxon_lca()
# gives them (morvane_warning_deleted), so that neither kind of old tax id
# changes an answer silently. Unknown tax ids, which the taxdump knows
# nothing of, answer NA without a word, as NA is what a lookup of an
# unknown key gives.

# `ids` the tax ids as resolved, `lost` which of them found nothing (a
# logical vector, or positions). One warning counts the deleted ones among
# them and shows a few; the answers are not changed.
deleted_warn <- function(x, ids, lost, arg = "tax_ids", call = sys.call(-1)) {
  if (!is_taxdump(x)) return(invisible())
  at <- if (is.logical(lost)) which(lost) else lost
  if (!length(at)) return(invisible())
  deleted <- .subset2(x, "deleted")
  if (!is.integer(deleted) || !length(deleted)) return(invisible())
  hit <- ids[at]
  hit <- hit[!is.na(hit) & hit %in% deleted]
  if (!length(hit)) return(invisible())
  warn(paste0("`", arg, "` holds ", length(hit), " deleted tax id",
    if (length(hit) > 1L) "s", ", answered NA: ",
    some_values(unique(hit)), "."), "deleted", call, count = length(hit))
}

# The parts of a taxdump, for the functions that take either a taxdump or
# one of its parts.
#
# A taxdump is a list of class "morvane_taxdump" (see taxdump.R): taxonomy,
# names (a name index, or NULL), merged (old_tax_id, new_tax_id), deleted,
# source. Every function that takes a taxonomy or a name index takes a
# taxdump as well: it asks for the part it needs here, and then checks that
# part's seal itself.

is_taxdump <- function(x) inherits(x, "morvane_taxdump") && is.list(x)

# The part `what` ("taxonomy" or "names") of `x` when it is a taxdump, `x`
# itself otherwise; a taxdump without names is an error naming `arg`.
taxdump_part <- function(x, what, arg, call) {
  if (!is_taxdump(x)) return(x)
  part <- x[[what]]
  if (is.null(part) && what == "names") {
    stop_arg(arg, "is a taxdump without names: read it with names.dmp and names = TRUE.", call)
  }
  part
}

has_names <- function(x) is_taxdump(x) && !is.null(x[["names"]])

# The merged table of the taxdump `x`, checked in constant time: two
# integer columns of one length (NULL, from an object edited by hand, reads
# as no merged tax ids).
taxdump_merged_table <- function(x, arg = "x", call = sys.call(-1)) {
  merged <- x[["merged"]]
  if (is.null(merged)) {
    return(data.frame(old_tax_id = integer(0), new_tax_id = integer(0)))
  }
  old <- if (is.list(merged)) merged[["old_tax_id"]]
  new <- if (is.list(merged)) merged[["new_tax_id"]]
  if (!is.integer(old) || !is.integer(new) || length(old) != length(new)) {
    stop_arg(arg, "is not an intact taxdump (read it again with read_taxdump()).", call)
  }
  merged
}

# Tax ids as given, except that for a taxdump a merged tax id becomes its
# replacement, with one warning that counts them and shows a few.
resolve_tax_ids <- function(x, ids, arg = "tax_ids", call = sys.call(-1)) {
  if (!is_taxdump(x)) return(ids)
  merged <- taxdump_merged_table(x, "x", call)
  if (!length(merged$old_tax_id)) return(ids)
  at <- match(ids, merged$old_tax_id)
  hit <- which(!is.na(at))
  if (length(hit)) {
    new <- merged$new_tax_id[at[hit]]
    u <- !duplicated(ids[hit])
    shown <- paste0(ids[hit][u], " -> ", new[u])
    warning(simpleWarning(paste0("`", arg, "` holds ", length(hit),
      " merged tax id", if (length(hit) > 1L) "s", ", answered for ",
      if (length(hit) > 1L) "their replacements" else "its replacement", ": ",
      paste(utils::head(shown, 5L), collapse = ", "),
      if (sum(u) > 5L) ", ...", "."), call))
    ids[hit] <- new
  }
  ids
}

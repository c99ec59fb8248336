# A whole taxdump: the taxonomy, the name index, and the merged and deleted
# tax ids, read together from a dump folder or archive.
#
# The object is a list of class "morvane_taxdump":
#   taxonomy  a morvane_taxonomy (read_taxonomy() of nodes.dmp)
#   names     a morvane_name_index, or NULL (no names.dmp, or names = FALSE)
#   merged    a data frame of integer columns old_tax_id, new_tax_id
#   deleted   an integer vector of deleted tax ids
#   source    the path it was read from
#
# Functions that take a taxonomy, or a name index, take a taxdump as well,
# through the accessors below.

is_taxdump <- function(x) inherits(x, "morvane_taxdump") && is.list(x)

# The taxonomy of `x`, a taxonomy or a taxdump, checked.
as_taxonomy <- function(x, arg = "x", call = sys.call(-1)) {
  if (is_taxdump(x)) x <- x[["taxonomy"]]
  check_taxonomy(x, arg, call)
}

# The name index of `x`, a name index or a taxdump with names. The index is
# returned as it is; index_env() checks it.
as_name_index <- function(x, arg = "x", call = sys.call(-1)) {
  if (is_taxdump(x)) {
    ix <- x[["names"]]
    if (is.null(ix)) {
      stop_arg(arg, "is a taxdump without names: read it with names.dmp and names = TRUE.",
        call)
    }
    return(ix)
  }
  x
}

# Tax ids as given, except that for a taxdump a merged tax id becomes its
# replacement, with one warning that counts them and shows a few.
resolve_tax_ids <- function(x, ids, arg = "tax_ids", call = sys.call(-1)) {
  if (!is_taxdump(x)) return(ids)
  merged <- x[["merged"]]
  if (is.null(merged) || !nrow(merged)) return(ids)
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

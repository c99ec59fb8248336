# The parts of a taxdump, for the functions that take either a taxdump or
# one of its parts.
#
# A taxdump is a list of class "morvane_taxdump" (see taxdump.R): taxonomy,
# names (a name index, or NULL), merged (old_tax_id, new_tax_id), deleted,
# source, and for one opened from a store, store. Its taxonomy and names
# are objects, or parts of a store that stand for them (store_load.R):
# every function that takes a taxonomy or a name index takes a taxdump as
# well, reaches the part's entry through seal_part() (seal.R), and reads
# the slots as they are; users and base R get the objects themselves
# through `$`, `[[` and `[`.

is_taxdump <- function(x) inherits(x, "morvane_taxdump") && is.list(x)

# The slot `what` of the taxdump `x` as it holds it: an object, NULL, or a
# part of a store not yet made into one (store_load.R). A taxdump without
# names is an error naming `arg` when its names are asked for.
taxdump_slot <- function(x, what, arg, call) {
  part <- .subset2(x, what)
  if (is.null(part) && what == "names") {
    stop_arg(arg, "is a taxdump without names: read it with names.dmp and read_names = TRUE.", call)
  }
  part
}

# The part `what` ("taxonomy" or "names") of `x` when it is a taxdump, as
# an object (a part of a store made into one, every vector read), `x`
# itself otherwise.
taxdump_part <- function(x, what, arg, call) {
  if (!is_taxdump(x)) return(part_object(x, arg, call))
  part_object(taxdump_slot(x, what, arg, call), arg, call)
}

# A part as the object it stands for: itself, but for a part of a store,
# whose method makes the object (store_load.R).
part_object <- function(part, arg, call) UseMethod("part_object")

part_object.default <- function(part, arg, call) part

# A taxdump gives its parts as objects to base R and to users alike, so
# that an opened taxdump is what a read one is; the package's own code
# reads the slots (taxdump_slot()), which a store fills on first use.
`$.morvane_taxdump` <- function(x, name) {
  part_object(.subset2(x, name, exact = FALSE), "x", NULL)
}

`[[.morvane_taxdump` <- function(x, i, ..., exact = TRUE) {
  part_object(.subset2(x, i, ..., exact = exact), "x", NULL)
}

# A selection of the fields is a plain list of them, as for any list.
`[.morvane_taxdump` <- function(x, i, ...) {
  lapply(.subset(unclass(x), i, ...), part_object, "x", NULL)
}

# The entry to answer a question about `keys` (names, or tax ids) from:
# an entry that can answer `what` from a small object of its own (a part of
# a store, store_small.R) gives that object, when the question is small
# and the part not loaded; any other entry is itself.
entry_for <- function(entry, what, keys) {
  small <- get0(".small", envir = entry, inherits = FALSE)
  if (is.null(small) || is.null(small[[what]])) return(entry)
  got <- small[[what]](keys)
  if (is.null(got)) entry else got
}

has_names <- function(x) is_taxdump(x) && !is.null(.subset2(x, "names"))

# The merged table of the taxdump `x`, checked in constant time: two
# integer columns of one length (NULL, from an object edited by hand, reads
# as no merged tax ids).
taxdump_merged_table <- function(x, arg = "x", call = sys.call(-1)) {
  merged <- .subset2(x, "merged")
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
    warn(paste0("`", arg, "` holds ", length(hit),
      " merged tax id", if (length(hit) > 1L) "s", ", answered for ",
      if (length(hit) > 1L) "their replacements" else "its replacement", ": ",
      some_values(shown), "."), "merged", call)
    ids[hit] <- new
  }
  ids
}

# Two taxdumps are compared part by part as the objects they hold, however
# they were made.
all.equal.morvane_taxdump <- function(target, current, ...) {
  # Where a taxdump is kept (`store`) and what is recorded of its release
  # are not what it holds: a taxdump and the one opened from its store are
  # equal, and so are the archive of the cache read again and the taxdump
  # that taxdump() opens from it with the record of its download.
  plain <- function(x) {
    if (!is_taxdump(x)) return(x)
    keep <- setdiff(names(x), c("store", "release"))
    y <- lapply(.subset(unclass(x), keep), part_object, "target", NULL)
    attributes(y) <- c(list(names = keep), attributes(x)[setdiff(names(attributes(x)), "names")])
    y
  }
  all.equal.list(plain(target), plain(current), ...)
}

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
# itself otherwise; a taxdump without names is an error naming `arg`. A part
# loaded on first use (a lazy part, below) is loaded here.
taxdump_part <- function(x, what, arg, call) {
  if (inherits(x, "morvane_lazy_part")) return(lazy_part_value(x, arg, call))
  if (!is_taxdump(x)) return(x)
  part <- x[[what]]
  if (is.null(part) && what == "names") {
    stop_arg(arg, "is a taxdump without names: read it with names.dmp and names = TRUE.", call)
  }
  if (inherits(part, "morvane_lazy_part")) part <- lazy_part_value(part, arg, call)
  part
}

# A lazy part stands in a taxdump for a part that is loaded on first use, as
# those of a store (store.R): a list of class "morvane_lazy_part" holding an
# environment made in this session (its enclosure is `lazy_mark`) with
# `load`, a function(arg, call) that returns the part, `what`, a few words
# that say what it is, and `value`, the part once loaded, kept for every copy
# of the taxdump. A lazy part from another session (read back with
# readRDS(), sent to a worker) answers with the part it had loaded, checked
# like any object from elsewhere; its `load` is never run. A store's part
# also holds `reopen`, plain strings naming its store and manifest, so that
# a copy whose part was not loaded opens that store again.
#
# A lazy part may hold instead the seal entry of its object, whose fields
# are made one by one as they are read (seal_entry_lazy(), seal.R): then
# `made` is an environment that holds each field once made, `fields` and
# `class` say which fields and which object, `meta` holds its unsealed
# fields, and `load` is a function(entry, arg, call) that makes the object
# on the entry. The entry is kept in `lazy_entries`, out of the part, with
# `ctx`, an environment where the caller is noted (`arg`, `call`) for the
# errors of the fields made later; so a copy of the taxdump sent elsewhere
# carries each field made once, and neither the entry nor its tables. There
# it is answered from once all its fields were made.
lazy_mark <- new.env(parent = emptyenv())
lazy_entries <- new.env(parent = emptyenv())
# How a copy's part of a store is opened again, set by store.R.
lazy_reopeners <- new.env(parent = emptyenv())
lazy_counter <- new.env(parent = emptyenv())
lazy_counter$last <- 0

lazy_part <- function(load, what, entry = NULL) {
  env <- new.env(parent = lazy_mark)
  env$load <- load
  env$what <- what
  env$value <- NULL
  if (!is.null(entry)) {
    lazy_counter$last <- lazy_counter$last + 1
    key <- format(lazy_counter$last, scientific = FALSE)
    assign(key, entry[c("entry", "ctx")], envir = lazy_entries)
    env$key <- key
    for (f in c("class", "fields", "made", "meta")) assign(f, entry[[f]], envir = env)
    reg.finalizer(env, lazy_forget(key))
  }
  structure(list(env = env), class = "morvane_lazy_part")
}

# A finalizer that drops the entry of `key`, holding the key only.
lazy_forget <- function(key) {
  force(key)
  function(env) {
    if (exists(key, envir = lazy_entries, inherits = FALSE)) rm(list = key, envir = lazy_entries)
  }
}

# The entry of the lazy part `x` when it holds one of an object of `class`
# and was made in this session, or NULL; the caller is noted.
lazy_part_entry <- function(x, class, arg, call) {
  env <- .subset2(x, "env")
  if (!is.environment(env) || !identical(parent.env(env), lazy_mark)) return(NULL)
  key <- get0("key", envir = env, inherits = FALSE)
  if (is.null(key) || !identical(env$class, class)) return(NULL)
  held <- get0(key, envir = lazy_entries, inherits = FALSE)
  if (is.null(held)) return(NULL)
  held$ctx$arg <- arg
  held$ctx$call <- call
  held$entry
}

lazy_part_value <- function(x, arg, call) {
  env <- .subset2(x, "env")
  if (!is.environment(env)) {
    stop_arg(arg, "is not an intact taxdump (read it again with read_taxdump()).", call)
  }
  value <- get0("value", envir = env, inherits = FALSE)
  if (!is.null(value)) return(value)
  local <- identical(parent.env(env), lazy_mark)
  key <- get0("key", envir = env, inherits = FALSE)
  if (local && !is.null(key)) {
    # Made on the entry each time, and not kept: the fields are in `made`.
    held <- lazy_part_entry(x, env$class, arg, call)
    return(env$load(held, arg, call))
  }
  if (!local) {
    made <- get0("made", envir = env, inherits = FALSE)
    fields <- get0("fields", envir = env, inherits = FALSE)
    if (is.environment(made) && is.character(fields) && is.character(env$class) &&
      all(vapply(fields, exists, NA, envir = made, inherits = FALSE))) {
      # Checked in full where it is opened: its seal is not of this session.
      value <- structure(c(mget(fields, envir = made), as.list(env$meta),
        list(seal = new.env(parent = emptyenv()))), class = env$class)
      env$value <- value
      return(value)
    }
    # A store's part not loaded where it was opened: its store opened again
    # here (store.R), from the plain strings that say where and which.
    re <- get0("reopen", envir = env, inherits = FALSE)
    if (is.list(re) && is.character(re$dir) && length(re$dir) == 1L && !is.na(re$dir) &&
      is.character(re$seal) && length(re$seal) == 1L &&
      identical(re$part %in% c("taxonomy", "names"), TRUE) && length(re$part) == 1L &&
      is.function(lazy_reopeners$store)) {
      value <- lazy_reopeners$store(re[c("dir", "seal", "part")], arg, call)
      env$value <- value
      return(value)
    }
    stop_arg(arg, paste0("holds a part of a taxdump store opened in another R session ",
      "and not loaded there: open the store again with open_taxdump()."), call)
  }
  value <- env$load(arg, call)
  env$value <- value
  value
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

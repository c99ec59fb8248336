# Loading a store: open_taxdump(), and the parts of the taxdump it gives.
#
# Most of the cost of a first answer is the system lending fresh pages to
# the vectors read, so a store reads only what is asked. The taxonomy and
# the names of an opened taxdump are parts of the store (a list of class
# "morvane_store_part": where the store is, which manifest, which part, and
# its seal). The seal stands, as every object's does (seal.R), for one entry
# of the session's registry; the store's entry reads each of its vectors on
# first use, checks it and keeps it (seal_entry_lazy()), in groups that are
# checked together. So taxon_id() of one name reads the name index, and a
# lineage the depths, parent rows and tax ids. The merged and deleted tax
# ids, small, are read at once.
#
# Every file is read once, into memory, and that very copy is hashed and
# used. The checks that keep the native routines and the climbs safe
# whatever the bytes (those of index_problem(), the ranges of the
# taxonomy's rows and of the table of scientific names, the shape of the
# tree) run on every load all the same: a pass or two over each vector.
#
# A part of a store made into an object (taxdump_part(), `$` of the
# taxdump) holds every vector and the part's seal, and answers as a read
# object would. A part from another session (readRDS(), a worker) opens its
# store again, once, and only if the manifest is the very one it was opened
# from; its seal is then adopted.

open_taxdump <- function(path) {
  call <- sys.call()
  check_string(path, "path", call)
  full <- path.expand(path)
  if (!dir.exists(full) || is_link(full)) {
    stop_arg("path", paste0("must be the folder of a taxdump store (save_taxdump()), not '",
      path, "'."), call)
  }
  full <- normalizePath(full)
  fail <- function(problem, ...) store_fail("path", path, problem, call)
  m <- store_manifest(full, fail)
  store <- list(dir = full, path = path, files = m$files, generation = m$generation)
  read <- function(name) store_read(store, name, fail)
  merged <- data.frame(old_tax_id = read("merged.old_tax_id"),
    new_tax_id = read("merged.new_tax_id"))
  deleted <- read("deleted")
  names <- if (m$flags$names) store_part(store, m, "names")
  x <- structure(list(taxonomy = store_part(store, m, "taxonomy"), names = names,
    merged = merged, deleted = deleted, source = if (is.na(m$source)) full else m$source,
    store = full), class = "morvane_taxdump")
  if (!is.null(m$release)) x$release <- m$release
  if (isTRUE(m$flags$keys)) x$keys <- store_keys_part(store, m)
  x
}

# The keys of a lineage build in a store, read on first use (store_keys.R):
# where they are, and a cache that keeps the table once read.
store_keys_part <- function(store, m) {
  cache <- new.env(parent = emptyenv())
  cache$store <- store[c("dir", "path", "files", "generation")]
  structure(list(store = store$dir, count = m$files[["keys.tax_id"]]$count, cache = cache),
    class = "morvane_store_keys")
}

# The error for a store that cannot be opened, naming `arg`.
store_fail <- function(arg, path, problem, call) {
  abort(paste0("`", arg, "` is not an intact taxdump store ('", path, "'): ", problem,
    ". Save it again with save_taxdump()."), "store", call, arg = arg, path = path)
}

# The error for a store found damaged after it was opened, when a vector is
# first read: the call that reads it is refused, and every one after it.
store_damaged <- function(path) {
  force(path)
  function(problem, moved = FALSE) {
    # A store moved or replaced since it was opened is opened again; one
    # changed in place is saved again.
    advice <- if (moved) {
      "open the store again where it is now with open_taxdump(), or save it again"
    } else {
      "save it again with save_taxdump(), then open it again"
    }
    abort(paste0("the taxdump store '", path, "' is no longer what was written (",
      sub("^its? ", "", problem), "): ", advice, "."), "store", path = path)
  }
}

# The vector of the file `name` of `store`: its bytes read once, and used
# once they have given the hash that the manifest records; `fail(problem)`
# otherwise.
store_read <- function(store, name, fail) {
  e <- store$files[[name]]
  type <- store_types[[e$type]]
  size <- e$count * type$size
  p <- file.path(store$dir, store_disk_name(name, store$generation))
  problem <- store_file_problem(p, size)
  if (!is.null(problem)) {
    fail(paste0("its file '", name, "' ", problem), moved = identical(problem, "is missing"))
  }
  bytes <- if (size) readBin(p, "raw", size) else raw(0)
  if (length(bytes) != size) fail(paste0("its file '", name, "' is shorter than written"))
  if (!identical(store_hash_raw(bytes), e$hash)) {
    fail(paste0("its file '", name, "' has changed since it was written"))
  }
  switch(e$type, raw = bytes, uint8 = as.integer(bytes),
    readBin(bytes, type$what, e$count, size = type$size, endian = "little"))
}

# The part `part` ("taxonomy" or "names") of a store, its seal standing for
# an entry that reads the part's vectors on first use.
store_part <- function(store, m, part) {
  seal <- new.env(parent = emptyenv())
  seal_attach(seal, store_entry(store, m, part), primary = TRUE)
  structure(list(store = store$dir, manifest = m$seal, part = part, seal = seal,
    counts = store_part_counts(m, part)), class = "morvane_store_part")
}

# What the manifest `m` says of the size of the part `part`, for print()
# (part_counts(), taxdump.R): the taxonomy's nodes and deepest depth (NULL
# for a store whose manifest does not record it), the counts of the names.
store_part_counts <- function(m, part) {
  count <- function(f) m$files[[f]]$count
  if (part == "names") {
    return(list(ascii = count("names.offset"), non_ascii = count("names.na_offset"),
      pool = count("names.pool")))
  }
  if (is.null(m$counts$max_depth)) return(NULL)
  list(nodes = count("taxonomy.tax_id"), max_depth = m$counts$max_depth)
}

part_counts.morvane_store_part <- function(part) {
  counts <- .subset2(part, "counts")
  if (is.list(counts) && all(vapply(counts, is.numeric, NA))) counts
}

store_part_kind <- function(part) if (identical(part, "names")) index_kind else taxonomy_kind

# The entry of the part `part` of a store: each vector, and each table
# derived from them, made by its group (store_taxonomy_units(),
# store_names_units()) when it is first read, and kept. Nothing here refers
# to the part or its seal, so that the entry goes with the last of them.
store_entry <- function(store, m, part) {
  kind <- store_part_kind(part)
  fail <- store_damaged(store$dir)
  read <- function(name) store_read(store, name, fail)
  units <- if (part == "names") store_names_units(m) else store_taxonomy_units(m)
  owner <- unlist(lapply(names(units), function(u) {
    stats::setNames(rep.int(u, length(units[[u]]$fields)), units[[u]]$fields)
  }))
  made <- new.env(parent = emptyenv())
  # Both parts' room, asked once: a bulk question loads most of both.
  room <- store_part_bytes(m, "taxonomy") + store_part_bytes(m, "names")
  field <- function(name) {
    v <- get0(name, envir = made, inherits = FALSE)
    if (is.null(v)) {
      heap_reserve(room)
      got <- units[[owner[[name]]]]$make(read, field, fail)
      for (f in names(got)) assign(f, got[[f]], envir = made)
      v <- got[[name]]
    }
    v
  }
  meta <- if (part == "names") list(file = m$names_file) else list()
  small <- store_small_questions(store, m, part, fail,
    function(name) exists(name, envir = made, inherits = FALSE))
  seal_entry_lazy(kind, field, setdiff(names(owner), kind$fields), meta, small)
}

# What the queries may read of a part (integers of 4 bytes, however written)
# and make (for the taxonomy: the rank strings, parents, pre-order, table of
# rows), asked of R's heap at once when a part is first loaded
# (heap_reserve(), utils.R).
store_part_bytes <- function(m, part) {
  mine <- startsWith(names(m$files), paste0(part, "."))
  sum(vapply(m$files[mine], function(e) {
    e$count * if (e$type == "raw") 1 else max(4, store_types[[e$type]]$size)
  }, 0)) + if (part == "taxonomy") 24 * m$files[["taxonomy.tax_id"]]$count else 0
}

# A part of a store as the entry of its object for the functions of `kind`:
# the entry of this session, or, for a part from elsewhere, that of its
# store opened again here, its seal adopted.
part_entry.morvane_store_part <- function(part, kind, arg, call) {
  what <- .subset2(part, "part")
  if (!identical(store_part_kind(what)$class, kind$class) || !is.character(what)) {
    kind$wrong(arg, part, call)
  }
  seal <- .subset2(part, "seal")
  key <- seal_key(seal)
  entries <- if (!is.null(key)) seal_entries(key)
  if (length(entries)) return(entries[[1L]])
  if (!seal_adoptable(seal)) kind$broken(arg, NULL, call)
  seal_attach(seal, store_reopen(part, arg, call), primary = TRUE)
}

# The object that a part of a store stands for, every vector read.
part_object.morvane_store_part <- function(part, arg, call) {
  kind <- store_part_kind(.subset2(part, "part"))
  seal_make_on(kind, part_entry(part, kind, arg, call), .subset2(part, "seal"))
}

# The entry of the part `part` from another session, its store opened again
# here: only if its manifest is the very one that the part was opened from.
# Nothing of the part but its plain strings is used.
store_reopen <- function(part, arg, call) {
  dir <- .subset2(part, "store")
  seal <- .subset2(part, "manifest")
  ok <- function(s) is.character(s) && length(s) == 1L && !is.na(s)
  gone <- function(why) {
    abort(paste0("`", arg, "` holds a part of the taxdump store '", if (ok(dir)) dir,
      "', opened in another R session, ", why, ": open the store again with ",
      "open_taxdump()."), "store", call, arg = arg)
  }
  if (!ok(dir) || !ok(seal)) gone("and its record of the store is damaged")
  if (!store_is_store(dir)) gone("and the store is not there")
  m <- store_manifest(dir, function(problem) gone("and the store is not intact"))
  if (!identical(m$seal, seal)) gone("and the store has been written again since")
  store_entry(list(dir = dir, path = dir, files = m$files, generation = m$generation), m,
    .subset2(part, "part"))
}

print.morvane_store_part <- function(x, ...) {
  cat("<morvane_store_part> the ", .subset2(x, "part"), " of the taxdump store '",
    .subset2(x, "store"), "', read on first use\n", sep = "")
  invisible(x)
}

# Why the folder `path` is not a complete and sound store of this format,
# or NULL: its manifest intact, and every file it names there whole, with
# the bytes it records (`hashes`: each file read and hashed).
store_problem <- function(path, hashes = TRUE) {
  problem <- NULL
  # The first problem ends the look at once: a condition that is not an
  # error, so that no error handler of the readers on the way takes it, and
  # that never leaves this function.
  fail <- function(p, ...) {
    problem <<- p
    stop(structure(class = c("morvane_store_problem", "condition"), list(message = p)))
  }
  tryCatch({
    if (!store_is_store(path)) fail("it is not a store")
    m <- store_manifest(normalizePath(path), fail)
    if (hashes) {
      store <- list(dir = normalizePath(path), files = m$files, generation = m$generation)
      for (name in names(m$files)) store_read(store, name, fail)
    }
  }, morvane_store_problem = function(e) NULL)
  problem
}

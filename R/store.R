# The store: a taxdump saved in a folder of the package's own format, which
# opens in a fraction of a second.
#
# Reading the dump files costs seconds, and so does readRDS() of a taxdump,
# whose seals are then checked in full (the name order, the tree rebuilt).
# A store holds the very vectors of the sealed objects, and the tables that
# queries would build on first use, one binary file per vector, written
# little-endian whatever the machine: opening one is reading those files, a
# little more than a memory copy each.
#
# The full checks are replaced by a fingerprint: the manifest records the
# xxhash64 of every file that save_taxdump() wrote, and its own, and each
# file is read only after its bytes have given the recorded hash. A store
# whose bytes differ from what was written is refused, never answered from.
# The checks that keep the native routines and the climbs safe whatever the
# bytes (those of index_problem(), the ranges of the taxonomy's rows and of
# the table of scientific names, the shape of the tree) run on every load
# all the same: a pass or two over each vector.
#
# Most of the cost of a first answer is the system lending fresh pages to
# the vectors read (about 1 GB/s): so a store reads only what is asked.
# The taxonomy and the names are parts loaded on first use (access.R), and
# within a part each vector is read, verified and checked on its first
# read (store_part()): taxon_id() of one name reads the name pool, the
# sorted offsets and their tax ids; its lineage with names the depths,
# parent rows and tax ids, and the table of scientific names: 197 of the
# 258 MB of NCBI's store. Vectors that cost less to make than to read are
# made (the parents, the pre-order, the table of rows by tax id in order),
# and small integers are written a byte each. The merged and deleted tax ids,
# small, are read at once.
#
# Layout of a store folder, format 2 (inst/DESIGN.md, "The store"):
#   manifest        text: a header line, "format 2", the taxdump's strings
#                   (hex of their UTF-8 bytes), flags, the root's row
#                   ("row root <row>"), one line per file ("file <name>
#                   <type> <count> <xxhash64>"), and last "seal <xxhash64
#                   of the lines before>"
#   <part>.<vector> the vectors, int32, float64 or raw, little-endian

store_magic <- "morvane taxdump store"
store_format <- 2L

# The element types of the files: R type, bytes per element.
store_types <- list(int32 = list(what = "integer", size = 4L),
  uint8 = list(what = "integer", size = 1L),
  float64 = list(what = "double", size = 8L),
  raw = list(what = "raw", size = 1L))

# The largest manifest read (a store's is a few kilobytes).
store_manifest_max <- 1048576

store_hash_file <- function(f) digest::digest(file = f, algo = "xxhash64")
store_hash_raw <- function(r) digest::digest(r, algo = "xxhash64", serialize = FALSE)

# Strings as hex of their UTF-8 bytes ("NA" for NA), for the manifest: no
# character of a name or a path can break its lines.
store_hex <- function(s) {
  if (is.na(s)) return("NA")
  paste(as.character(charToRaw(enc2utf8(s))), collapse = "")
}

store_unhex <- function(h) {
  if (identical(h, "NA")) return(NA_character_)
  if (!grepl("^([0-9a-f]{2})*$", h)) return(NULL)
  if (!nzchar(h)) return("")
  n <- nchar(h)
  r <- as.raw(strtoi(substring(h, seq.int(1L, n, 2L), seq.int(2L, n, 2L)), 16L))
  if (any(r == as.raw(0L))) return(NULL)
  s <- rawToChar(r)
  Encoding(s) <- "UTF-8"
  s
}

# Whether `f` is a symbolic link, which a store neither writes through nor
# reads through.
is_link <- function(f) {
  target <- Sys.readlink(f)
  !is.na(target) & nzchar(target)
}

save_taxdump <- function(x, path, overwrite = FALSE) {
  call <- sys.call()
  if (!is_taxdump(x)) {
    stop_arg("x", paste0("must be a taxdump from read_taxdump() or open_taxdump(), not ",
      describe(x), "."), call)
  }
  check_string(path, "path", call)
  if (!nzchar(path)) stop_arg("path", "must not be empty.", call)
  check_flag(overwrite, "overwrite", call)
  full <- path.expand(path)
  parent <- dirname(full)
  if (!dir.exists(parent)) {
    stop_arg("path", paste0("lies in a folder that does not exist: '", parent, "'."), call)
  }
  replace <- file.exists(full) || is_link(full)
  if (replace) {
    if (!overwrite) {
      stop_arg("path", paste0("names something that exists: '", path,
        "'; give overwrite = TRUE to replace a store."), call)
    }
    if (is_link(full) || !dir.exists(full) || !store_is_store(full)) {
      stop_arg("path", paste0("names something that is not a taxdump store: '", path,
        "'; it is left as it is."), call)
    }
  }

  # The parts of a taxdump from a store are made whole here, every vector
  # read, as a copy for another session needs them.
  for (what in c("taxonomy", if (has_names(x)) "names")) taxdump_part(x, what, "x", call)
  tx <- as_taxonomy(x, "x", call)
  ix <- if (has_names(x)) index_open(x, "x", call)
  merged <- taxdump_merged_table(x, "x", call)
  deleted <- x[["deleted"]]
  if (is.null(deleted)) deleted <- integer(0)
  if (!is.integer(deleted)) {
    stop_arg("x", "is not an intact taxdump (read it again with read_taxdump()).", call)
  }
  source <- x[["source"]]
  if (!is.character(source) || length(source) != 1L) source <- NA_character_

  # Written into a folder of its own beside `path`, and moved into place
  # whole, so that a store that is there is a complete one.
  tmp <- file.path(parent, paste0(".", basename(full), ".partial-",
    basename(tempfile(as.character(Sys.getpid())))))
  if (!dir.create(tmp, showWarnings = FALSE)) {
    stop_arg("path", paste0("cannot be written: the folder '", parent,
      "' does not take a new folder."), call)
  }
  on.exit(unlink(tmp, recursive = TRUE, force = TRUE), add = TRUE)

  # Heap room, asked for once, for what is made to be written (rank codes,
  # range-minimum tables, scientific names by tax id, write buffers), so
  # that it costs one collection rather than one per large vector.
  heap_reserve(24 * length(tx$tax_id) + if (is.null(ix)) 0 else 8 * length(ix$offset))
  ids_in_order <- identical(tx$id_sorted, tx$tax_id) && identical(tx$id_rows,
    seq_along(tx$tax_id))
  # Tax ids in order that have a table: it is the one store_id_table() makes.
  flags <- list(ids_in_order = ids_in_order,
    id_table_made = ids_in_order && length(tx$id_table) > 0L)
  files <- store_vectors(tx, ix, merged, deleted, flags)
  lines <- character(length(files))
  for (i in seq_along(files)) {
    f <- files[[i]]
    name <- names(files)[i]
    store_write_vector(f$value, f$type, file.path(tmp, name))
    # A raw vector is hashed in memory, as store_read() does.
    hash <- if (f$type == "raw") store_hash_raw(f$value) else store_hash_file(file.path(tmp, name))
    lines[i] <- paste("file", name, f$type, format(length(f$value), scientific = FALSE), hash)
  }
  body <- c(store_magic, paste("format", store_format),
    paste("text source", store_hex(source)),
    paste("text names_file", if (is.null(ix)) "NA" else store_hex(index_file_label(x))),
    paste("flag names", if (is.null(ix)) 0L else 1L),
    paste("flag ids_in_order", as.integer(ids_in_order)),
    paste("flag id_table_made", as.integer(flags$id_table_made)),
    paste("flag sci_table", as.integer(!is.null(ix) && !is.null(index_sci_table(ix)$table))),
    paste("row root", tx$preorder[1L]),
    lines)
  text <- charToRaw(paste0(paste(body, collapse = "\n"), "\n"))
  text <- c(text, charToRaw(paste0("seal ", store_hash_raw(text), "\n")))
  writeBin(text, file.path(tmp, "manifest"))

  if (replace) {
    old <- paste0(tmp, "-old")
    if (!file.rename(full, old)) {
      stop_arg("path", paste0("could not be replaced: '", path, "'."), call)
    }
    if (!file.rename(tmp, full)) {
      file.rename(old, full)
      stop_arg("path", paste0("could not be replaced: '", path, "'."), call)
    }
    unlink(old, recursive = TRUE, force = TRUE)
  } else if (!file.rename(tmp, full)) {
    stop_arg("path", paste0("could not be written: '", path, "'."), call)
  }
  invisible(normalizePath(full))
}

# The names file label of the taxdump `x`, as its index holds it.
index_file_label <- function(x) {
  file <- .subset2(taxdump_part(x, "names", "x", NULL), "file")
  if (is.character(file) && length(file) == 1L) file else NA_character_
}

# Whether every element of the integer vector `x` lies in lo..hi, none NA
# (min() of an integer vector with NA is NA); TRUE for none.
store_in_range <- function(x, lo, hi) {
  !length(x) || (!is.na(low <- min(x)) && low >= lo && max(x) <= hi)
}

# The files of a store of the checked taxonomy `tx`, name index `ix` (or
# NULL), merged table and deleted tax ids: each with its vector and type.
store_vectors <- function(tx, ix, merged, deleted, flags) {
  int <- function(v) list(value = v, type = "int32")
  # Small counts (flags, rank codes, depths) one byte each when they fit.
  small <- function(v) {
    list(value = v, type = if (store_in_range(v, 0L, 255L)) "uint8" else "int32")
  }
  out <- list()
  levels <- unique(tx$rank)
  rank_pool <- store_string_pool(levels)
  # The parents, the pre-order and a table of rows by tax ids in order are
  # made again from the others on loading, for less than reading them.
  out[["taxonomy.tax_id"]] <- int(tx$tax_id)
  out[["taxonomy.rank_code"]] <- small(match(tx$rank, levels))
  out[["taxonomy.rank_pool"]] <- list(value = rank_pool$pool, type = "raw")
  out[["taxonomy.rank_offset"]] <- int(rank_pool$offset)
  out[["taxonomy.depth"]] <- small(tx$depth)
  out[["taxonomy.position"]] <- int(tx$position)
  out[["taxonomy.parent_row"]] <- int(tx$parent_row)
  if (!flags$id_table_made) out[["taxonomy.id_table"]] <- int(tx$id_table)
  if (!flags$ids_in_order) {
    out[["taxonomy.id_sorted"]] <- int(tx$id_sorted)
    out[["taxonomy.id_rows"]] <- int(tx$id_rows)
  }
  rmq <- rmq_index(tx)
  kind <- if (is.double(rmq$k)) "float64" else "int32"
  for (f in c("k", "pre", "suf", "flat")) {
    out[[paste0("rmq.", f)]] <- list(value = as.vector(rmq[[f]]), type = kind)
  }
  out[["rmq.start"]] <- int(as.integer(rmq$start))
  if (!is.null(ix)) {
    for (f in index_native) {
      out[[paste0("names.", f)]] <- if (f == "pool") list(value = ix[[f]], type = "raw") else
        if (f %in% c("scientific", "na_scientific")) small(ix[[f]]) else int(ix[[f]])
    }
    sci <- index_sci_table(ix)
    if (is.null(sci$table)) {
      out[["names.sci_ids"]] <- int(sci$ids)
      out[["names.sci_offsets"]] <- int(sci$offsets)
    } else {
      out[["names.sci_table"]] <- int(sci$table)
    }
  }
  out[["merged.old_tax_id"]] <- int(merged$old_tax_id)
  out[["merged.new_tax_id"]] <- int(merged$new_tax_id)
  out[["deleted"]] <- int(deleted)
  out
}

# Strings as a pool of NUL-terminated UTF-8 bytes and their 0-based offsets
# (NA for NA), as native_block_strings() reads them. For a few strings.
store_string_pool <- function(s) {
  bytes <- lapply(enc2utf8(s), function(one) {
    if (is.na(one)) raw(0) else c(charToRaw(one), as.raw(0L))
  })
  len <- lengths(bytes)
  offset <- as.integer(cumsum(len) - len)
  offset[is.na(s)] <- NA_integer_
  list(pool = unlist(bytes, use.names = FALSE) %||% raw(0), offset = offset)
}

`%||%` <- function(a, b) if (is.null(a)) b else a

store_write_vector <- function(v, type, f) {
  con <- file(f, "wb")
  on.exit(close(con))
  if (type == "raw") {
    writeBin(v, con)
  } else {
    writeBin(v, con, size = store_types[[type]]$size, endian = "little")
  }
}

# Whether the folder `dir` holds a store's manifest (of any format).
store_is_store <- function(dir) {
  f <- file.path(dir, "manifest")
  if (!file.exists(f) || dir.exists(f) || is_link(f)) return(FALSE)
  first <- tryCatch(readBin(f, "raw", nchar(store_magic) + 1L), error = function(e) raw(0))
  identical(first, charToRaw(paste0(store_magic, "\n")))
}

# The format of the store in `dir`, from its manifest's second line, or NA
# when it has none that says.
store_format_of <- function(dir) {
  if (!store_is_store(dir)) return(NA_integer_)
  f <- file.path(dir, "manifest")
  head <- tryCatch(readBin(f, "raw", min(file.size(f), 256)), error = function(e) raw(0))
  lines <- strsplit(rawToChar(head[head != as.raw(0L)]), "\n", fixed = TRUE)[[1L]]
  if (length(lines) < 2L || !grepl("^format [0-9]{1,9}$", lines[2L])) return(NA_integer_)
  as.integer(sub("^format ", "", lines[2L]))
}

open_taxdump <- function(path) {
  call <- sys.call()
  check_string(path, "path", call)
  full <- path.expand(path)
  if (!dir.exists(full) || is_link(full)) {
    stop_arg("path", paste0("must be the folder of a taxdump store (save_taxdump()), not '",
      path, "'."), call)
  }
  full <- normalizePath(full)
  fail <- function(problem) store_fail("path", path, problem, call)
  m <- store_manifest(full, fail)

  store <- list(dir = full, path = path, files = m$files)
  read <- function(name) store_read(store, name, fail)
  merged <- data.frame(old_tax_id = read("merged.old_tax_id"),
    new_tax_id = read("merged.new_tax_id"))
  if (length(merged$old_tax_id) != length(merged$new_tax_id)) {
    fail("its merged tax ids are damaged")
  }
  deleted <- read("deleted")
  store_check_counts(m, fail)
  # What the queries may read of the two parts (integers of 4 bytes, however
  # written), and make: the rank strings, parents, pre-order, table of rows.
  parts <- startsWith(names(m$files), "taxonomy.") | startsWith(names(m$files), "names.")
  heap_reserve(sum(vapply(m$files[parts], function(e) {
    e$count * if (e$type == "raw") 1 else max(4, store_types[[e$type]]$size)
  }, 0)) + 24 * m$files[["taxonomy.tax_id"]]$count)
  names <- if (m$flags[["names"]]) {
    store_part(store, m, "names")
  }
  taxonomy <- store_part(store, m, "taxonomy")
  structure(list(taxonomy = taxonomy, names = names, merged = merged, deleted = deleted,
    source = if (is.na(m$source)) full else m$source), class = "morvane_taxdump")
}

# The error for a store that cannot be answered from, naming `arg`.
store_fail <- function(arg, path, problem, call) {
  stop_arg(arg, paste0("is not an intact taxdump store ('", path, "'): ", problem,
    ". Save it again with save_taxdump()."), call)
}

# The manifest of the store folder `dir`, checked: its header, its format,
# its own hash, and every file it lists there with the size it records.
# `fail(problem)` raises the error.
store_manifest <- function(dir, fail) {
  f <- file.path(dir, "manifest")
  if (!file.exists(f) || dir.exists(f) || is_link(f)) fail("it has no manifest")
  size <- file.size(f)
  if (is.na(size) || size > store_manifest_max) fail("its manifest is damaged")
  bytes <- readBin(f, "raw", size)
  text <- tryCatch(rawToChar(bytes), error = function(e) "")
  lines <- strsplit(text, "\n", fixed = TRUE)[[1L]]
  if (length(lines) < 3L || lines[1L] != store_magic) fail("its manifest is damaged")
  format <- sub("^format ", "", lines[2L])
  if (!identical(format, as.character(store_format))) {
    fail(paste0("it is in format ", if (grepl("^[0-9]{1,9}$", format)) format else "unknown",
      " of the store, and this version of morvane reads format ", store_format))
  }
  last <- lines[length(lines)]
  body <- bytes[seq_len(length(bytes) - nchar(last, type = "bytes") - 1L)]
  if (!endsWith(text, "\n") || !identical(last, paste("seal", store_hash_raw(body)))) {
    fail("its manifest has changed since it was written")
  }
  fields <- strsplit(lines[3:(length(lines) - 1L)], " ", fixed = TRUE)
  key <- vapply(fields, `[`, "", 1L)
  text_of <- function(what) {
    at <- which(key == "text" & vapply(fields, `[`, "", 2L) == what)
    s <- if (length(at) == 1L && length(fields[[at]]) == 3L) store_unhex(fields[[at]][3L])
    if (is.null(s)) fail("its manifest is damaged")
    s
  }
  flags <- list()
  for (fl in fields[key == "flag"]) {
    if (length(fl) != 3L || !fl[3L] %in% c("0", "1")) fail("its manifest is damaged")
    flags[[fl[2L]]] <- fl[3L] == "1"
  }
  if (!all(c("names", "ids_in_order", "id_table_made", "sci_table") %in% names(flags)) ||
    (flags$id_table_made && !flags$ids_in_order)) {
    fail("its manifest is damaged")
  }
  rows <- fields[key == "file"]
  if (!all(lengths(rows) == 5L)) fail("its manifest is damaged")
  files <- lapply(rows, function(r) {
    list(name = r[2L], type = r[3L], count = suppressWarnings(as.numeric(r[4L])),
      hash = r[5L])
  })
  names(files) <- vapply(files, `[[`, "", "name")
  want <- store_file_names(flags)
  if (!setequal(names(files), want) || anyDuplicated(names(files))) {
    fail("its manifest does not list the files of a store")
  }
  # Each file has the type its vector must have: the range-minimum tables
  # are integer or double, all alike.
  rmq_type <- files[["rmq.k"]]$type
  if (!rmq_type %in% c("int32", "float64")) fail("its manifest is damaged")
  for (e in files) {
    type <- if (e$name %in% c("names.pool", "taxonomy.rank_pool")) "raw" else
      if (startsWith(e$name, "rmq.") && e$name != "rmq.start") rmq_type else
      if (e$name %in% store_small) c("int32", "uint8") else "int32"
    if (!isTRUE(e$type %in% type) || is.na(e$count) || e$count < 0 ||
      e$count != trunc(e$count) || e$count > .Machine$integer.max) {
      fail("its manifest is damaged")
    }
    p <- file.path(dir, e$name)
    if (!file.exists(p) || is_link(p) || dir.exists(p)) {
      fail(paste0("its file '", e$name, "' is missing"))
    }
    if (file.size(p) != e$count * store_types[[e$type]]$size) {
      fail(paste0("its file '", e$name, "' has changed size since it was written"))
    }
  }
  root <- fields[key == "row" & vapply(fields, `[`, "", 2L) == "root"]
  if (length(root) != 1L || length(root[[1L]]) != 3L || !grepl("^[1-9][0-9]{0,9}$", root[[1L]][3L])) {
    fail("its manifest is damaged")
  }
  root <- as.numeric(root[[1L]][3L])
  if (root > files[["taxonomy.tax_id"]]$count) fail("its taxonomy files do not fit together")
  list(files = files, flags = flags, root = as.integer(root), source = text_of("source"),
    names_file = text_of("names_file"), seal = sub("^seal ", "", last))
}

# The files whose vectors may be written a byte each (store_vectors()).
store_small <- c("taxonomy.rank_code", "taxonomy.depth", "names.scientific",
  "names.na_scientific")

# The files that a store with `flags` holds.
store_file_names <- function(flags) {
  c(paste0("taxonomy.", c("tax_id", "rank_code", "rank_pool", "rank_offset",
    "depth", "position", "parent_row")),
    if (!flags$id_table_made) "taxonomy.id_table",
    if (!flags$ids_in_order) c("taxonomy.id_sorted", "taxonomy.id_rows"),
    paste0("rmq.", c("k", "pre", "suf", "flat", "start")),
    if (flags$names) c(paste0("names.", index_native),
      if (flags$sci_table) "names.sci_table" else c("names.sci_ids", "names.sci_offsets")),
    "merged.old_tax_id", "merged.new_tax_id", "deleted")
}

# The vector of the file `name` of `store`, read once its bytes have given
# the hash that the manifest records; `fail(problem)` otherwise.
store_read <- function(store, name, fail) {
  e <- store$files[[name]]
  p <- file.path(store$dir, name)
  type <- store_types[[e$type]]
  if (!file.exists(p) || is_link(p) || dir.exists(p)) {
    fail(paste0("its file '", name, "' is missing"))
  }
  changed <- function() fail(paste0("its file '", name, "' has changed since it was written"))
  # Bytes (raw vectors and one-byte integers) are hashed as read, in memory;
  # wider integers as files, which costs less than a raw copy of each to
  # hash. readBin() makes one-byte integers slowly: they go through raw.
  bytes <- type$size == 1L
  if (!bytes && !identical(store_hash_file(p), e$hash)) changed()
  con <- file(p, "rb")
  on.exit(close(con))
  v <- if (bytes) {
    readBin(con, "raw", e$count)
  } else {
    readBin(con, type$what, e$count, size = type$size, endian = "little")
  }
  if (length(v) != e$count) fail(paste0("its file '", name, "' is shorter than written"))
  if (bytes && !identical(store_hash_raw(v), e$hash)) changed()
  if (e$type == "uint8") v <- as.integer(v)
  v
}

# The lengths that the manifest records, as the vectors of each part must
# have them together; each file is then read with the length recorded.
store_check_counts <- function(m, fail) {
  count <- function(f) m$files[[f]]$count
  n <- count("taxonomy.tax_id")
  same <- c("rank_code", "depth", "position", "parent_row",
    if (!m$flags$ids_in_order) c("id_sorted", "id_rows"))
  if (n < 1L || any(vapply(paste0("taxonomy.", same), count, 0) != n)) {
    fail("its taxonomy files do not fit together")
  }
  if (!m$flags$names) return(invisible())
  if (count("names.tax_id") != count("names.offset") ||
    count("names.scientific") != count("names.offset") ||
    count("names.na_tax_id") != count("names.na_offset") ||
    count("names.na_scientific") != count("names.na_offset")) {
    fail("its name index is damaged: its vectors differ in length")
  }
  if (!m$flags$sci_table && count("names.sci_ids") != count("names.sci_offsets")) {
    fail("its table of scientific names is damaged")
  }
  invisible()
}

# The part `part` ("taxonomy" or "names") of a store as a lazy part whose
# vectors are made as they are read (access.R, seal.R): each is read, its
# bytes checked against their hash, and checked, on the first read of it,
# with those that its checks need, in the call that needs it; the tables
# that queries derive (the range-minimum tables, the scientific names by
# tax id) likewise. A first answer so reads only what it uses.
#
# Nothing here may refer to the taxdump or its lazy part: the entry lives
# as long as they do (lazy_forget()).
store_part <- function(store, m, part) {
  what <- paste0("the ", part, " of the taxdump store '", store$dir, "'")
  kind <- if (part == "names") index_kind else taxonomy_kind
  ctx <- new.env(parent = emptyenv())
  ctx$arg <- "x"
  ctx$call <- NULL
  fail <- function(problem) {
    stop_arg(ctx$arg, paste0("is a taxdump whose store '", store$path,
      "' is no longer what was written (", sub("^it(s)? ", "", problem),
      "). Save it again with save_taxdump() and open it again."), ctx$call)
  }
  read <- function(name) store_read(store, name, fail)
  units <- if (part == "names") store_names_units(m) else store_taxonomy_units(m)
  owner <- unlist(lapply(names(units), function(u) {
    stats::setNames(rep.int(u, length(units[[u]]$fields)), units[[u]]$fields)
  }))
  made <- new.env(parent = emptyenv())
  tables <- new.env(parent = emptyenv())
  field <- function(name) {
    home <- if (name %in% kind$fields) made else tables
    v <- get0(name, envir = home, inherits = FALSE)
    if (is.null(v)) {
      got <- units[[owner[[name]]]]$make(read, field, fail)
      for (f in names(got)) {
        assign(f, got[[f]], envir = if (f %in% kind$fields) made else tables)
      }
      v <- got[[name]]
    }
    v
  }
  entry <- seal_entry_lazy(kind, field)
  for (t in setdiff(names(owner), kind$fields)) {
    makeActiveBinding(t, seal_field_reader(field, t), entry$.cache)
  }
  meta <- if (part == "names") list(file = m$names_file) else list()
  lazy <- lazy_part(store_part_loader(kind, meta), what, entry = list(entry = entry, ctx = ctx,
    class = kind$class, fields = kind$fields, made = made, meta = meta))
  # Plain data, for a copy of the taxdump in another session to open the
  # same store again (store_reopen_part()).
  assign("reopen", list(dir = store$dir, seal = m$seal, part = part), envir = .subset2(lazy, "env"))
  lazy
}

# The part `re$part` of the store in `re$dir`, for a copy of a taxdump
# opened in another session whose part was not loaded there: the store is
# opened again here, and answers only if its manifest is the very one that
# the copy was opened from. Nothing of the copy but these strings is used.
store_reopen_part <- function(re, arg, call) {
  gone <- function(why) {
    stop_arg(arg, paste0("holds a part of the taxdump store '", re$dir, "', opened in another ",
      "R session and not loaded there, ", why, ": open the store again with open_taxdump()."),
      call)
  }
  if (!dir.exists(re$dir) || is_link(re$dir) || !store_is_store(re$dir)) {
    gone("and the store is not there")
  }
  m <- store_manifest(re$dir, function(problem) gone("and the store is not intact"))
  if (!identical(m$seal, re$seal)) gone("and the store has been written again since")
  store <- list(dir = re$dir, path = re$dir, files = m$files)
  store_check_counts(m, function(problem) gone("and the store is not intact"))
  lazy_part_value(store_part(store, m, re$part), arg, call)
}
lazy_reopeners$store <- store_reopen_part

# The part as an object: made on the entry, all its vectors read.
store_part_loader <- function(kind, meta) {
  force(kind)
  force(meta)
  function(entry, arg, call) seal_make_on(kind, entry, meta)
}

# The vectors of a store's taxonomy, in groups read together: each `make`
# is a function(read, field, fail) that returns the group's vectors checked,
# `read(file)` reading one file, `field(name)` giving a vector of another
# group. The rows and positions index vectors of n, and the depths bound the
# climbs: in range, or the store is refused.
store_taxonomy_units <- function(m) {
  n <- m$files[["taxonomy.tax_id"]]$count
  root <- m$root  # within 1 to n (store_manifest())
  within <- function(x) store_in_range(x, 1L, n)
  within_na <- function(x) {
    suppressWarnings(min(x, na.rm = TRUE) >= 1L && max(x, na.rm = TRUE) <= n)
  }
  apart <- "its taxonomy files do not fit together"
  no_tree <- "its taxonomy files do not form a tree"
  one <- function(f) {
    list(fields = f, make = function(read, field, fail) {
      stats::setNames(list(read(paste0("taxonomy.", f))), f)
    })
  }
  list(
    tax_id = one("tax_id"),
    # Each node's parent is the tax id of its parent row.
    parent = list(fields = "parent", make = function(read, field, fail) {
      list(parent = field("tax_id")[field("parent_row")])
    }),
    rank = list(fields = "rank", make = function(read, field, fail) {
      levels <- store_levels(read("taxonomy.rank_pool"), read("taxonomy.rank_offset"), fail)
      codes <- read("taxonomy.rank_code")
      if (!length(levels) || !within(codes) || max(codes) > length(levels)) fail(apart)
      list(rank = levels[codes])
    }),
    # The climbs up the tree end: each node but the root is one level below
    # its parent, and the root, the one node of depth 1, is its own parent.
    # So no chain of parents can close on itself.
    tree = list(fields = c("depth", "parent_row"), make = function(read, field, fail) {
      depth <- read("taxonomy.depth")
      up <- read("taxonomy.parent_row")
      if (!within(up)) fail(apart)
      # Then no depth is NA or below 1 either: each is one more than the
      # depth above it, up to the root's.
      if (up[root] != root || !identical(depth[root], 1L)) fail(no_tree)
      below <- suppressWarnings(depth[up] + 1L)
      below[root] <- 1L
      if (!identical(below, depth)) fail(no_tree)
      list(depth = depth, parent_row = up)
    }),
    # The pre-order is the inverse of the positions, which must be 1 to n
    # in some order (no row of it left 0), the root's 1.
    order = list(fields = c("position", "preorder"), make = function(read, field, fail) {
      position <- read("taxonomy.position")
      if (!within(position)) fail(apart)
      preorder <- integer(n)
      preorder[position] <- seq_len(n)
      if (position[root] != 1L || min(preorder) < 1L) fail(no_tree)
      list(position = position, preorder = preorder)
    }),
    ids = list(fields = c("id_sorted", "id_rows"), make = function(read, field, fail) {
      if (m$flags$ids_in_order) {
        ids <- field("tax_id")
        if (!isFALSE(is.unsorted(ids, strictly = TRUE))) fail(apart)
        return(list(id_sorted = ids, id_rows = seq_len(n)))
      }
      rows <- read("taxonomy.id_rows")
      if (!within(rows)) fail(apart)
      list(id_sorted = read("taxonomy.id_sorted"), id_rows = rows)
    }),
    id_table = list(fields = "id_table", make = function(read, field, fail) {
      if (m$flags$id_table_made) return(list(id_table = store_id_table(field("id_sorted"), fail)))
      table <- read("taxonomy.id_table")
      if (!within_na(table)) fail(apart)
      list(id_table = table)
    }),
    rmq = list(fields = "rmq", make = function(read, field, fail) {
      list(rmq = store_load_rmq(read, n, fail))
    }))
}

# The table of rows by tax id of the tax ids `ids` of the rows, checked to
# rise, as id_lookup() makes it; `fail(problem)` if the table would be too
# large.
store_id_table <- function(ids, fail) {
  n <- length(ids)
  if (ids[1L] < 1L || ids[n] > 8 * n + 1e6) {
    fail("its taxonomy files do not fit together")
  }
  table <- rep.int(NA_integer_, ids[n])
  table[ids] <- seq_len(n)
  table
}

# The rank strings of a store from their pool and offsets.
store_levels <- function(pool, offset, fail) {
  size <- length(pool)
  if ((size && pool[[size]] != as.raw(0L)) ||
    (length(offset) && any(!is.na(offset) & (offset < 0L | offset >= size)))) {
    fail("its rank names are damaged")
  }
  native_block_strings(pool, offset)
}

# The tables of lca_rows_rmq() for a taxonomy of n nodes, as rmq_tables()
# makes them.
store_load_rmq <- function(read, n, fail) {
  width <- 16L
  nb <- (n + width - 1L) %/% width
  k <- read("rmq.k")
  pre <- read("rmq.pre")
  suf <- read("rmq.suf")
  flat <- read("rmq.flat")
  start <- read("rmq.start")
  if (length(k) != nb * width || length(pre) != length(k) || length(suf) != length(k) ||
    !length(start) || start[1L] != 0L || start[length(start)] != length(flat) ||
    !identical(typeof(flat), typeof(k))) {
    fail("its tables of ancestors do not fit its taxonomy")
  }
  dim(k) <- dim(pre) <- dim(suf) <- c(width, nb)
  if (is.double(k)) {
    s <- 4294967296
    pad <- Inf
  } else {
    s <- 33554432L
    pad <- .Machine$integer.max
  }
  list(k = k, pre = pre, suf = suf, width = width, s = s, pad = pad, start = start,
    flat = flat)
}

# The vectors of a store's name index, each read alone, with the checks of
# index_problem() that keep the lookup routines inside the pool (the lengths
# are the manifest's, store_check_counts()), and the table of scientific
# names, whose offsets taxon_names() hands to the pool reader.
store_names_units <- function(m) {
  size <- m$files[["names.pool"]]$count
  damaged <- function(problem) paste0("its name index is damaged: ", problem)
  one <- function(f, check = NULL) {
    list(fields = f, make = function(read, field, fail) {
      v <- read(paste0("names.", f))
      if (!is.null(check) && !check(v)) {
        fail(damaged(paste0("`", f, "` holds ", attr(check, "what"))))
      }
      stats::setNames(list(v), f)
    })
  }
  offsets <- structure(function(off) store_in_range(off, 0L, size - 1),
    what = "offsets outside the name pool")
  flags <- structure(function(flag) store_in_range(flag, 0L, 1L),
    what = "flags other than 0 and 1")
  list(
    pool = list(fields = "pool", make = function(read, field, fail) {
      pool <- read("names.pool")
      if (size > 0L && pool[[size]] != as.raw(0L)) {
        fail(damaged("the name pool does not end in NUL"))
      }
      list(pool = pool)
    }),
    tax_id = one("tax_id"), scientific = one("scientific", flags),
    offset = one("offset", offsets), na_tax_id = one("na_tax_id"),
    na_scientific = one("na_scientific", flags), na_offset = one("na_offset", offsets),
    sci = list(fields = "sci", make = function(read, field, fail) {
      if (m$flags$sci_table) {
        sci <- list(table = read("names.sci_table"))
        offsets <- sci$table
      } else {
        sci <- list(ids = read("names.sci_ids"), offsets = read("names.sci_offsets"))
        offsets <- sci$offsets
        if (anyNA(sci$ids) || is.unsorted(sci$ids, strictly = TRUE)) {
          fail("its table of scientific names is damaged")
        }
      }
      if (length(offsets) && suppressWarnings(min(offsets, na.rm = TRUE) < 0L ||
        max(offsets, na.rm = TRUE) >= size)) {
        fail("its table of scientific names is damaged")
      }
      list(sci = sci)
    }))
}

print.morvane_lazy_part <- function(x, ...) {
  env <- .subset2(x, "env")
  what <- if (is.environment(env) && is.character(env$what)) env$what else "a part of a taxdump"
  state <- " (loaded on first use)"
  if (is.environment(env) && !is.null(env$value)) state <- " (loaded)"
  made <- if (is.environment(env)) get0("made", envir = env, inherits = FALSE)
  if (is.environment(made) && is.character(env$fields)) {
    k <- sum(vapply(env$fields, exists, NA, envir = made, inherits = FALSE))
    if (k == length(env$fields)) {
      state <- " (loaded)"
    } else if (k) {
      state <- paste0(" (", k, " of its ", length(env$fields), " vectors loaded)")
    }
  }
  cat("<morvane_lazy_part> ", what, state, "\n", sep = "")
  invisible(x)
}

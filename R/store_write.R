# Writing a store: save_taxdump().
#
# Every write is checked (a file that is not all there is an error, never a
# warning), and what is under the store's name opens, at every instant, as
# the store that was there or as the new one:
# - a new store is written into a folder of its own beside its name and
#   moved there whole, by one rename;
# - a store is replaced by writing the files of a new generation into its
#   folder beside the old ones, then the manifest that names them, under a
#   name of its own and renamed over the old manifest: one atomic rename
#   turns the old store into the new one. The old generation's files are
#   removed after.
# A save that fails removes what it wrote; one killed on the way leaves
# files of a generation that no manifest names, which the next save
# removes.

save_taxdump <- function(x, path, overwrite = FALSE) {
  call <- sys.call()
  if (!is_taxdump(x)) {
    stop_arg("x", paste0("must be a taxdump from read_taxdump() or open_taxdump(), not ",
      describe(x), "."), call)
  }
  full <- store_write_path(path, overwrite, call)
  content <- store_content(x, call)
  head <- content$head
  head$generation <- store_generation()
  replace <- file.exists(full) || is_link(full)
  old_generation <- if (replace) store_generation_of(full)
  dir <- if (replace) full else store_new_folder(full, path, call)
  done <- FALSE
  written <- character(0)
  on.exit(if (!done) {
    remove_made(file.path(dir, written))
    if (!replace) remove_made(dir)
  }, add = TRUE)
  fail <- function(problem) {
    abort(paste0("`path` could not be written ('", path, "'): ", problem, "; ",
      if (replace) "the store there is left as it was." else "nothing is left there."),
      "store", call, arg = "path", path = path)
  }
  files <- store_write_files(content$files, dir, head$generation, fail,
    function(name) written <<- c(written, name))
  manifest <- store_disk_name("manifest", paste0(head$generation, ".partial"))
  written <- c(written, manifest)
  store_write_bytes(store_manifest_bytes(head, files), file.path(dir, manifest), fail)
  if (!file.rename(file.path(dir, manifest), file.path(dir, "manifest"))) {
    fail("its manifest could not be put in place")
  }
  if (!replace && !file.rename(dir, full)) fail("the folder could not be moved into place")
  done <- TRUE
  if (replace) store_remove_stale(full, head$generation, files$name, old_generation)
  invisible(normalizePath(full))
}

# The longest name of a store: its temporary folder takes about 40 bytes more,
# within the 255 bytes that a file system takes for a name.
store_name_max <- 200L

# The full path of a store to write at `path`: a folder that may be made (its
# parent exists, its name is not too long), or a store that `overwrite` lets
# be replaced.
store_write_path <- function(path, overwrite, call) {
  check_string(path, "path", call)
  if (!nzchar(path)) stop_arg("path", "must not be empty.", call)
  check_flag(overwrite, "overwrite", call)
  full <- path.expand(path)
  parent <- dirname(full)
  if (!dir.exists(parent)) {
    stop_arg("path", paste0("lies in a folder that does not exist: '", parent, "'."), call)
  }
  size <- nchar(basename(full), type = "bytes")
  if (size > store_name_max) {
    stop_arg("path", paste0("has a name of ", size, " bytes; the name of a store may have at ",
      "most ", store_name_max, "."), call)
  }
  if (file.exists(full) || is_link(full)) {
    if (!overwrite) {
      stop_arg("path", paste0("names something that exists: '", path,
        "'; give overwrite = TRUE to replace a store."), call)
    }
    if (!store_is_store(full)) {
      stop_arg("path", paste0("names something that is not a taxdump store: '", path,
        "'; it is left as it is."), call)
    }
  }
  full
}

# A generation: 16 hex digits, new for every save (made without the random
# numbers of the session, which a save leaves as they were).
store_generation <- function() {
  digest::digest(paste(format(Sys.time(), "%OS6"), Sys.getpid(), tempfile()),
    algo = "xxhash64", serialize = FALSE)
}

# A new folder beside `full`, for a new store to be written into.
store_new_folder <- function(full, path, call) {
  tmp <- file.path(dirname(full), paste0(".", basename(full), ".partial-",
    basename(tempfile(as.character(Sys.getpid())))))
  if (!dir.create(tmp, showWarnings = FALSE)) {
    abort(paste0("`path` could not be written ('", path, "'): the folder '", dirname(full),
      "' does not take a new folder."), "store", call, arg = "path", path = path)
  }
  tmp
}

# What a store of the taxdump `x` holds: the files (store_vectors()) and the
# head of its manifest. A taxdump opened from a store has every vector read.
store_content <- function(x, call) {
  tx <- as_taxonomy(x, "x", call)
  ix <- if (has_names(x)) index_open(x, "x", call)
  merged <- taxdump_merged_table(x, "x", call)
  deleted <- .subset2(x, "deleted")
  if (is.null(deleted)) deleted <- integer(0)
  if (!is.integer(deleted)) {
    stop_arg("x", "is not an intact taxdump (read it again with read_taxdump()).", call)
  }
  source <- .subset2(x, "source")
  if (!is.character(source) || length(source) != 1L) source <- NA_character_
  release <- .subset2(x, "release")
  if (!is.null(release) && !is.null(problem <- store_release_problem(release))) {
    stop_arg("x", paste0(problem, ": give it one, or none (x$release <- NULL)."), call)
  }
  # Heap room, asked for once, for what is made to be written (rank codes,
  # range-minimum tables, scientific names by tax id, write buffers), so
  # that it costs one collection rather than one per large vector.
  heap_reserve(24 * length(tx$tax_id) + if (is.null(ix)) 0 else 8 * length(ix$offset))
  ids_in_order <- identical(tx$id_sorted, tx$tax_id) && identical(tx$id_rows,
    seq_along(tx$tax_id))
  fuzzy <- if (!is.null(ix)) get0("fuzzy", envir = ix$.cache, inherits = FALSE)
  keys <- store_keys_table(x, call)
  flags <- list(names = !is.null(ix), ids_in_order = ids_in_order,
    # Tax ids in order that have a table: it is the one id_lookup() makes.
    id_table_made = ids_in_order && length(tx$id_table) > 0L,
    sci_table = !is.null(ix) && !is.null(index_sci_table(ix)$table),
    fuzzy = !is.null(fuzzy))
  if (!is.null(keys)) flags$keys <- TRUE
  label <- if (is.null(ix)) NA_character_ else index_file_label(x)
  files <- store_vectors(tx, ix, merged, deleted, flags, fuzzy)
  if (!is.null(keys)) files <- c(files, store_keys_vectors(keys))
  list(files = files,
    head = list(text = c(source = source, names_file = label,
      package = as.character(utils::packageVersion("morvane"))),
      flags = flags, root = tx$preorder[1L],
      # What print() says without loading the taxonomy.
      counts = list(max_depth = max(tx$depth)), release = release))
}

# The keys of a taxdump built by read_lineages() (key, tax_id), or NULL for
# a taxdump without them; those of a taxdump opened from a store are read.
store_keys_table <- function(x, call) {
  keys <- part_object(.subset2(x, "keys"), "x", call)
  if (is.null(keys)) return(NULL)
  if (!is.data.frame(keys) || !is.character(keys$key) || !is.integer(keys$tax_id) ||
    anyNA(keys$key)) {
    stop_arg("x", paste0("holds keys that are not a table of text keys and their tax ids ",
      "(build it again with read_lineages())."), call)
  }
  keys
}

# The files of the keys: their UTF-8 bytes, each ended by a NUL, as one
# pool (writeBin() writes a string so, and readBin() reads it back), and
# their tax ids.
store_keys_vectors <- function(keys) {
  list(keys.key = list(value = writeBin(enc2utf8(keys$key), raw()), type = "raw"),
    keys.tax_id = list(value = keys$tax_id, type = "int32"))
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
# NULL), merged table, deleted tax ids and fuzzy tables (or NULL): each with
# its vector and type.
store_vectors <- function(tx, ix, merged, deleted, flags, fuzzy) {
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
    # The fuzzy tables as R writes them: a list whose shape is fuzzy.R's.
    if (flags$fuzzy) {
      out[["names.fuzzy"]] <- list(value = serialize(fuzzy, NULL, xdr = FALSE), type = "raw")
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

# The bytes of the vector `v` as a file of `type` holds them.
store_bytes <- function(v, type) {
  if (type == "raw") return(v)
  writeBin(v, raw(), size = store_types[[type]]$size, endian = "little")
}

# Writes each of `files` into `dir` under its name of generation `gen`,
# noting each name with `note()` before it is written, and returns the
# manifest's table of them: each is hashed from the very bytes written.
store_write_files <- function(files, dir, gen, fail, note) {
  hash <- blocks <- character(length(files))
  for (i in seq_along(files)) {
    f <- files[[i]]
    disk <- store_disk_name(names(files)[i], gen)
    bytes <- store_bytes(f$value, f$type)
    note(disk)
    store_write_bytes(bytes, file.path(dir, disk), fail)
    hash[i] <- store_hash_raw(bytes)
    blocks[i] <- store_block_hashes(bytes)
  }
  data.frame(name = names(files), type = vapply(files, `[[`, "", "type"),
    count = vapply(files, function(f) length(f$value), 0), hash = hash, blocks = blocks,
    stringsAsFactors = FALSE)
}

# Writes `bytes` to the new file `f`, every failure an error: a warning of
# the connection (a full disk, a file system that refuses), or a file that
# is not all there once closed.
store_write_bytes <- function(bytes, f, fail) {
  why <- NULL
  withCallingHandlers({
    con <- file(f, "wb")
    tryCatch(writeBin(bytes, con), finally = close(con))
  }, warning = function(w) {
    why <<- conditionMessage(w)
    invokeRestart("muffleWarning")
  }, error = function(e) fail(paste0("writing '", basename(f), "' failed (",
    conditionMessage(e), ")")))
  size <- file.info(f, extra_cols = FALSE)$size
  if (!is.null(why) || !identical(size, as.numeric(length(bytes)))) {
    fail(paste0("'", basename(f), "' could not be written whole (",
      why %||% "the file system took fewer bytes", "; is the disk full?)"))
  }
}

# The generation of the store in `dir`, from its manifest, or NA (a store
# of the format before, or a damaged one).
store_generation_of <- function(dir) {
  f <- file.path(dir, "manifest")
  size <- file.info(f, extra_cols = FALSE)$size
  if (is.na(size) || size > store_manifest_max || is_link(f)) return(NA_character_)
  head <- tryCatch(readBin(f, "raw", min(size, 256)), error = function(e) raw(0))
  text <- rawToChar(head[head != as.raw(0L)])
  got <- regmatches(text, regexpr("\ngeneration [0-9a-f]{16}\n", text))
  if (length(got)) substr(got, 13L, 28L) else NA_character_
}

# Removes from the store folder `dir`, after its manifest became that of
# generation `gen`, the files of the generation `old` it replaced, those of
# the format before, and those of any other generation left for an hour (by
# a save that was killed): only files that a store names, each through
# remove_made(). The files of a save still under way in another process are
# left to it.
store_remove_stale <- function(dir, gen, keep, old) {
  known <- store_known_files()
  have <- list.files(dir, all.files = TRUE, no.. = TRUE)
  tag <- "[.]([0-9a-f]{16})([.]partial)?$"
  tagged <- grepl(tag, have)
  base <- sub(tag, "", have)
  of <- ifelse(tagged, sub(paste0("^.*", tag), "\\1", have), NA_character_)
  mine <- (tagged & base %in% c(known, "manifest")) | have %in% known
  age <- as.numeric(difftime(Sys.time(), file.info(file.path(dir, have),
    extra_cols = FALSE)$mtime, units = "secs"))
  gone <- !tagged | (!is.na(old) & of %in% old) | (!is.na(age) & age > 3600)
  stale <- have[mine & gone & !have %in% store_disk_name(keep, gen)]
  if (length(stale)) remove_made(file.path(dir, stale))
  invisible()
}

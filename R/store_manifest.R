# The manifest of a store: what a store folder holds, written by
# save_taxdump() (store_write.R) and checked before open_taxdump()
# (store_load.R) reads anything else.
#
# A store holds the vectors of the sealed objects, and tables that queries
# would build on first use, one binary file per vector, little-endian
# whatever the machine. The manifest records the xxhash64 of every file,
# and its own, so that a file is used only once its bytes have given the
# recorded hash.
#
# Layout of a store folder, format 3 (inst/DESIGN.md, "The store"):
#   manifest        text: a header line, "format 3", the generation of its
#                   files ("generation <16 hex digits>"), the taxdump's
#                   strings (hex of their UTF-8 bytes), flags, the root's
#                   row ("row root <row>"), the taxonomy's deepest depth
#                   ("count max_depth <depth>"), the taxdump's release where
#                   it has one ("release <field> <value>", store_release_lines()),
#                   one line per file ("file <name> <type> <count>
#                   <xxhash64>"), and last "seal <xxhash64 of the lines
#                   before>"
#   <name>.<generation>  the vector of each file, int32, float64, uint8 or
#                   raw, little-endian
# A store is replaced by writing the files of a new generation beside the
# old ones and then the manifest, by one rename: the folder holds at every
# instant a manifest and the complete files it names.
#
# The count and release lines came after the first stores of format 3: a
# store without them opens without a release, and print() loads its
# taxonomy to count it; a reader that predates them passes over them.

store_magic <- "morvane taxdump store"
store_format <- 3L

# The element types of the files: R type, bytes per element.
store_types <- list(int32 = list(what = "integer", size = 4L),
  uint8 = list(what = "integer", size = 1L),
  float64 = list(what = "double", size = 8L),
  raw = list(what = "raw", size = 1L))

# The largest manifest read (a store's holds a few lines per file and a hash
# per block).
store_manifest_max <- 16777216

# xxhash64 of raw bytes, through digest's vectorised hasher, made on first
# use: it costs a few microseconds a call less than digest(), which counts
# for the hashes of blocks.
store_hash_raw <- function(r) store_hasher()(r, serialize = FALSE)
store_hasher <- local({
  hasher <- NULL
  function() {
    if (is.null(hasher)) hasher <<- digest::getVDigest("xxhash64")
    hasher
  }
})

# The bytes of a block: a small question reads and verifies the blocks that
# hold what it needs (store_small.R), whole parts are read and verified
# whole.
store_block <- 16384

# The hashes of the blocks of `bytes`, one string, comma-separated.
store_block_hashes <- function(bytes) {
  n <- length(bytes)
  if (!n) return("")
  # Blocks cut by a connection cost a copy each, where subscripts would make
  # an index vector of each block first.
  con <- rawConnection(bytes)
  on.exit(close(con))
  hash <- store_hasher()
  paste(vapply(seq_len(ceiling(n / store_block)), function(i) {
    hash(readBin(con, "raw", store_block), serialize = FALSE)
  }, ""), collapse = ",")
}

# The flags of a manifest, each a line "flag <name> 0|1". The optional
# ones are written only when set, so that a store without what they add
# (the keys of a lineage build) is the very store it was before they were.
store_flag_names <- c("names", "ids_in_order", "id_table_made", "sci_table", "fuzzy")
store_flag_optional <- "keys"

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
      if (flags$sci_table) "names.sci_table" else c("names.sci_ids", "names.sci_offsets"),
      if (flags$fuzzy) "names.fuzzy"),
    "merged.old_tax_id", "merged.new_tax_id", "deleted",
    if (isTRUE(flags$keys)) c("keys.key", "keys.tax_id"))
}

# Every file name a store of any flags may hold, of this format or the one
# before (which named its files without a generation).
store_known_files <- function() {
  all_flags <- c(store_flag_names, store_flag_optional)
  every <- expand.grid(rep(list(c(FALSE, TRUE)), length(all_flags)))
  names(every) <- all_flags
  unique(unlist(lapply(seq_len(nrow(every)), function(i) {
    store_file_names(as.list(every[i, , drop = FALSE]))
  })))
}

# The type that the file `name` must have, given that of the range-minimum
# tables (integer or double, all alike).
store_file_types <- function(name, rmq_type) {
  if (name %in% c("names.pool", "taxonomy.rank_pool", "names.fuzzy", "keys.key")) return("raw")
  if (startsWith(name, "rmq.") && name != "rmq.start") return(rmq_type)
  if (name %in% store_small) c("int32", "uint8") else "int32"
}

# The name on disk of the file `name` of the generation `gen`.
store_disk_name <- function(name, gen) paste0(name, ".", gen)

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

# The bytes of a manifest: `head` (a list of generation, texts, flags and
# root row) and `files` (name, type, count, hash of each), sealed by the
# hash of all the lines before the last.
store_manifest_bytes <- function(head, files) {
  body <- c(store_magic, paste("format", store_format),
    paste("generation", head$generation),
    paste("text", names(head$text), vapply(head$text, store_hex, "")),
    paste("flag", names(head$flags), as.integer(unlist(head$flags))),
    paste("row root", head$root),
    if (length(head$counts)) paste("count", names(head$counts),
      format(unlist(head$counts), scientific = FALSE, trim = TRUE)),
    store_release_lines(head$release),
    paste("file", files$name, files$type, format(files$count, scientific = FALSE, trim = TRUE),
      files$hash),
    paste("blocks", files$name, files$blocks)[nzchar(files$blocks)])
  text <- charToRaw(paste0(paste(body, collapse = "\n"), "\n"))
  c(text, charToRaw(paste0("seal ", store_hash_raw(text), "\n")))
}

# Whether `f` is a symbolic link, which a store neither writes through nor
# reads through.
is_link <- function(f) {
  target <- Sys.readlink(f)
  !is.na(target) & nzchar(target)
}

# Why the path `p` is not a file of `size` bytes that may be read, or NULL.
# A FIFO or a device reports no size, so one that the size check passes is
# never opened: files of no bytes are not read at all.
store_file_problem <- function(p, size) {
  if (is_link(p)) return("is a link")
  info <- file.info(p, extra_cols = FALSE)
  if (is.na(info$size)) return("is missing")
  if (isTRUE(info$isdir)) return("is a folder")
  if (info$size != size) return("has changed size since it was written")
  NULL
}

# Whether the folder `dir` holds a store's manifest (of any format).
store_is_store <- function(dir) {
  f <- file.path(dir, "manifest")
  if (is_link(dir) || !dir.exists(dir)) return(FALSE)
  size <- file.info(f, extra_cols = FALSE)$size
  if (is.na(size) || size <= nchar(store_magic) || dir.exists(f) || is_link(f)) return(FALSE)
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

# The manifest of the store folder `dir`, checked: its header, its format,
# its own hash, and every file it lists there with the size it records,
# and the lengths of the vectors of each part fitting together. `fail(problem)`
# raises the error.
store_manifest <- function(dir, fail) {
  f <- file.path(dir, "manifest")
  size <- file.info(f, extra_cols = FALSE)$size
  if (is.na(size) || is_link(f) || dir.exists(f)) fail("it has no manifest")
  if (size < nchar(store_magic) || size > store_manifest_max) fail("its manifest is damaged")
  bytes <- readBin(f, "raw", size)
  if (length(bytes) != size) fail("its manifest is damaged")
  text <- tryCatch(rawToChar(bytes), error = function(e) "")
  lines <- strsplit(text, "\n", fixed = TRUE)[[1L]]
  if (length(lines) < 4L || lines[1L] != store_magic) fail("its manifest is damaged")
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
  m <- store_manifest_fields(strsplit(lines[3:(length(lines) - 1L)], " ", fixed = TRUE), fail)
  m$seal <- sub("^seal ", "", last)
  store_manifest_files(m, dir, fail)
  store_check_counts(m, fail)
  m
}

# The fields of a manifest's lines (split at blanks): its generation, texts,
# flags, root row and files.
store_manifest_fields <- function(fields, fail) {
  damaged <- function() fail("its manifest is damaged")
  key <- vapply(fields, `[`, "", 1L)
  second <- vapply(fields, `[`, "", 2L)
  one <- function(k, what) {
    at <- which(key == k & second == what)
    if (length(at) != 1L || length(fields[[at]]) != 3L) damaged()
    fields[[at]][3L]
  }
  gen <- fields[key == "generation"]
  if (length(gen) != 1L || length(gen[[1L]]) != 2L || !grepl("^[0-9a-f]{16}$", gen[[1L]][2L])) {
    damaged()
  }
  text <- lapply(c(source = "source", names_file = "names_file", package = "package"),
    function(what) store_unhex(one("text", what)) %||% damaged())
  flags <- lapply(stats::setNames(nm = store_flag_names), function(what) {
    v <- one("flag", what)
    if (!v %in% c("0", "1")) damaged()
    v == "1"
  })
  # An optional flag is there once or not at all (not set).
  for (what in store_flag_optional) {
    at <- which(key == "flag" & second == what)
    flags[[what]] <- length(at) && one("flag", what) == "1"
    if (length(at) && !one("flag", what) %in% c("0", "1")) damaged()
  }
  if (sum(key == "flag") != length(store_flag_names) + sum(second[key == "flag"] %in%
    store_flag_optional) ||
    (flags$id_table_made && !flags$ids_in_order) || (flags$fuzzy && !flags$names)) {
    damaged()
  }
  root <- one("row", "root")
  if (!grepl("^[1-9][0-9]{0,9}$", root)) damaged()
  rows <- fields[key == "file"]
  if (!all(lengths(rows) == 5L)) damaged()
  files <- lapply(rows, function(r) {
    list(name = r[2L], type = r[3L], count = suppressWarnings(as.numeric(r[4L])), hash = r[5L])
  })
  names(files) <- vapply(files, `[[`, "", "name")
  if (anyDuplicated(names(files)) || !setequal(names(files), store_file_names(flags))) {
    fail("its manifest does not list the files of a store")
  }
  # The hashes of the blocks, split only when a small question reads them.
  blocks <- fields[key == "blocks"]
  if (!all(lengths(blocks) == 3L)) damaged()
  block_of <- vapply(blocks, `[`, "", 2L)
  if (anyDuplicated(block_of) || !all(block_of %in% names(files))) damaged()
  for (b in seq_along(blocks)) files[[block_of[b]]]$blocks <- blocks[[b]][3L]
  list(generation = gen[[1L]][2L], source = text$source, names_file = text$names_file,
    package = text$package, flags = flags, root = as.numeric(root), files = files,
    counts = store_manifest_counts(fields[key == "count"], damaged),
    release = store_manifest_release(fields[key == "release"], damaged))
}

# The counts of a manifest's "count" lines that this version knows (those
# of a later one are passed over), each a whole number once.
store_manifest_counts <- function(lines, damaged) {
  if (!all(lengths(lines) == 3L)) damaged()
  what <- vapply(lines, `[`, "", 2L)
  value <- vapply(lines, `[`, "", 3L)
  if (anyDuplicated(what) || !all(grepl("^[0-9]{1,10}$", value))) damaged()
  known <- what %in% "max_depth"
  stats::setNames(as.list(as.numeric(value[known])), what[known])
}

# The release fields, in the order of new_release(), as the manifest
# writes them.
store_release_fields <- c("date", "source", "downloaded", "md5", "verified", "archive")

# The "release" lines of a manifest for the release `rel` (none for NULL):
# the texts as hex, the download time as the seconds of its number, exact.
store_release_lines <- function(rel) {
  if (is.null(rel)) return(NULL)
  value <- c(vapply(rel[c("date", "source")], store_hex, ""),
    downloaded = if (is.na(rel$downloaded)) "NA" else
      sprintf("%.17g", as.numeric(rel$downloaded)),
    md5 = store_hex(rel$md5), verified = as.character(as.integer(rel$verified)),
    archive = store_hex(rel$archive))
  paste("release", store_release_fields, value[store_release_fields])
}

# Why `rel` cannot be kept as a store's release, or NULL: a release of
# new_release()'s fields, each one value of its type.
store_release_problem <- function(rel) {
  text <- function(v) is.character(v) && length(v) == 1L
  ok <- inherits(rel, "morvane_release") && is.list(rel) &&
    all(store_release_fields %in% names(rel)) &&
    text(rel$date) && (is.na(rel$date) || grepl("^[0-9]{4}-[0-9]{2}-[0-9]{2}$", rel$date)) &&
    text(rel$source) && text(rel$archive) &&
    text(rel$md5) && (is.na(rel$md5) || grepl("^[0-9a-f]{32}$", rel$md5)) &&
    inherits(rel$downloaded, "POSIXct") && length(rel$downloaded) == 1L &&
    is.logical(rel$verified) && length(rel$verified) == 1L && !is.na(rel$verified)
  if (ok) NULL else "holds a release that is not one of morvane's (a morvane_release)"
}

# The release of a manifest's "release" lines: none, or every field once.
store_manifest_release <- function(lines, damaged) {
  if (!length(lines)) return(NULL)
  if (!all(lengths(lines) == 3L)) damaged()
  what <- vapply(lines, `[`, "", 2L)
  if (anyDuplicated(what) || !setequal(what, store_release_fields)) damaged()
  value <- stats::setNames(vapply(lines, `[`, "", 3L), what)
  text <- lapply(value[c("date", "source", "md5", "archive")], function(h) {
    store_unhex(h) %||% damaged()
  })
  seconds <- suppressWarnings(as.numeric(value[["downloaded"]]))
  if ((is.na(seconds) && value[["downloaded"]] != "NA") || !value[["verified"]] %in% c("0", "1")) {
    damaged()
  }
  rel <- new_release(date = text$date, source = text$source,
    downloaded = .POSIXct(seconds, tz = "UTC"), md5 = text$md5,
    verified = value[["verified"]] == "1", archive = text$archive)
  if (!is.null(store_release_problem(rel))) damaged()
  rel
}

# Each file of the manifest `m` with the type its vector must have, a whole
# count, and there in `dir` as a file of the size it records.
store_manifest_files <- function(m, dir, fail) {
  rmq_type <- m$files[["rmq.k"]]$type
  if (!rmq_type %in% c("int32", "float64")) fail("its manifest is damaged")
  for (e in m$files) {
    if (!isTRUE(e$type %in% store_file_types(e$name, rmq_type)) || is.na(e$count) ||
      e$count < 0 || e$count != trunc(e$count) || e$count > .Machine$integer.max ||
      !grepl("^[0-9a-f]{16}$", e$hash)) {
      fail("its manifest is damaged")
    }
    problem <- store_file_problem(file.path(dir, store_disk_name(e$name, m$generation)),
      e$count * store_types[[e$type]]$size)
    if (!is.null(problem)) fail(paste0("its file '", e$name, "' ", problem))
  }
}

# What a store whose files disagree is refused for, by part: the same words
# from the manifest's counts, the loader of whole parts (store_units.R) and
# that of small questions (store_small.R).
store_damage_words <- c(
  taxonomy = "its taxonomy files do not fit together",
  tree = "its taxonomy files do not form a tree",
  names = "its name index is damaged",
  sci = "its table of scientific names is damaged")

# The lengths that the manifest records, as the vectors of each part must
# have them together; each file is then read with the length recorded.
store_check_counts <- function(m, fail) {
  count <- function(f) m$files[[f]]$count
  n <- count("taxonomy.tax_id")
  same <- c("rank_code", "depth", "position", "parent_row",
    if (!m$flags$ids_in_order) c("id_sorted", "id_rows"))
  depth <- m$counts$max_depth
  if (n < 1L || any(vapply(paste0("taxonomy.", same), count, 0) != n) || m$root > n ||
    (!is.null(depth) && (depth < 1 || depth > n))) {
    fail(store_damage_words[["taxonomy"]])
  }
  if (count("merged.old_tax_id") != count("merged.new_tax_id")) {
    fail("its merged tax ids are damaged")
  }
  # Each key takes one byte at least, its NUL.
  if (isTRUE(m$flags$keys) && count("keys.key") < count("keys.tax_id")) {
    fail("its keys are damaged")
  }
  if (!m$flags$names) return(invisible())
  if (count("names.tax_id") != count("names.offset") ||
    count("names.scientific") != count("names.offset") ||
    count("names.na_tax_id") != count("names.na_offset") ||
    count("names.na_scientific") != count("names.na_offset")) {
    fail(paste0(store_damage_words[["names"]], ": its vectors differ in length"))
  }
  if (!m$flags$sci_table && count("names.sci_ids") != count("names.sci_offsets")) {
    fail(store_damage_words[["sci"]])
  }
  invisible()
}

`%||%` <- function(a, b) if (is.null(a)) b else a

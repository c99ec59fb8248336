# The store: save_taxdump() and open_taxdump() give back a taxdump that
# answers exactly as the one saved, and a store whose bytes changed is
# refused, never answered from.

# A store of `x` in a temporary folder removed with the caller's frame.
local_store <- function(x, env = parent.frame()) {
  path <- withr::local_tempfile(.local_envir = env)
  save_taxdump(x, path)
  path
}

# The value of `expr` and the messages of its warnings, kept as part of
# the answer.
grab <- function(expr) {
  w <- character(0)
  value <- withCallingHandlers(expr, warning = function(c) {
    w <<- c(w, conditionMessage(c))
    invokeRestart("muffleWarning")
  })
  list(value = value, warnings = w)
}

# Every query function on `x`, for the tax ids `ids` and the names `nm`,
# with warnings kept as part of the answer.
all_answers <- function(x, ids, nm) {
  named <- !is.null(x$names)
  known <- ids[!is.na(ids)]
  groups <- rep_len(seq_len(max(1L, length(known) %/% 3L)), length(known))
  many <- rep_len(rev(known), 140000L)
  list(
    find = if (named) grab(find_taxa(x, nm)),
    id = if (named) grab(taxon_id(x, nm)),
    names = if (named) grab(taxon_names(x, ids)),
    rank = grab(taxon_rank(x, ids)),
    parent = grab(taxon_parent(x, ids)),
    lineage = grab(taxon_lineage(x, ids, as_names = FALSE)),
    lineage_names = if (named) grab(taxon_lineage(x, ids, as_names = TRUE)),
    ranks = grab(taxon_ranks(x, ids, as_names = named)),
    lca = grab(taxon_lca(x, ids)),
    lca_groups = grab(taxon_lca(x, known, groups)),
    # Enough groups for the range-minimum tables that the store keeps.
    lca_many = grab(taxon_lca(x, many, rep_len(seq_len(70000L), 140000L))),
    descendants = grab(lapply(known[1:3], function(i) taxon_descendants(x, i))),
    dist = grab(taxon_dist(x, known[seq_len(min(40L, length(known)))])),
    subtree = if (requireNamespace("ape", quietly = TRUE)) {
      grab(taxon_subtree(x, known[seq_len(min(40L, length(known)))]))
    },
    current = grab(taxon_current(x, ids, status = TRUE)),
    print = grep("^  (nodes|names|merged|deleted):", utils::capture.output(print(x)), value = TRUE))
}

expect_same_answers <- function(x, ids, nm) {
  y <- open_taxdump(local_store(x))
  expect_s3_class(y, "morvane_taxdump")
  expect_identical(all_answers(y, ids, nm), all_answers(x, ids, nm))
  expect_identical(y$merged, x$merged)
  expect_identical(y$deleted, x$deleted)
  expect_identical(has_names_of(y), !is.null(x$names))
}

has_names_of <- function(x) morvane:::has_names(x)

# The path on disk of the file `name` of the store `path`.
store_file <- function(path, name) file.path(path, paste0(name, ".", store_generation_of(path)))

store_generation_of <- function(path) {
  sub("^generation ", "", grep("^generation ", readLines(file.path(path, "manifest")), value = TRUE))
}

# Whether the store `path` holds its manifest and the files of its
# generation, and no other file of a store.
expect_only_current_files <- function(path, x) {
  parts <- setdiff(list.files(path), c("manifest", "README"))
  expect_true(all(endsWith(parts, store_generation_of(path))))
  expect_length(parts, length(list.files(local_store(x))) - 1L)
}


test_that("a store answers every query as the taxdump it was saved from", {
  set.seed(7)
  x <- suppressWarnings(read_taxdump(local_dump_dir()))
  ids <- c(562L, 12L, 100L, 9606L, 7L, NA, 999999L, 2L, 1224L)
  nm <- c("Escherichia coli", "E. coli", "Homo sapiens", "nothing", NA, " Bacteria ",
    "Pseudomonadota", "Salmonella enterica")
  expect_same_answers(x, ids, nm)

  # Without names, and with its names loaded before saving.
  expect_same_answers(read_taxdump(local_dump_dir(), read_names = FALSE), ids, nm)
  taxon_names(x, 562L)
  expect_same_answers(x, ids, nm)
})

test_that("a store of a generated tree, tax ids sparse and out of order, answers alike", {
  set.seed(11)
  tree <- random_tree(3000L, reach = 40L, spread = 1e5)
  dir <- withr::local_tempfile()
  dir.create(dir)
  nodes <- local_nodes_file(tree$tax_id, tree$parent,
    rank = sample(c("no rank", "genus", "species", "family"), 3000L, TRUE))
  file.copy(nodes, file.path(dir, "nodes.dmp"))
  nm <- paste0("taxon ", tree$tax_id)
  syn <- sample(tree$tax_id, 500L)
  names_file <- local_names_dmp(c(tree$tax_id, syn), c(nm, paste0("syn ", syn %% 97L)),
    c(rep("scientific name", 3000L), rep("synonym", 500L)))
  file.copy(names_file, file.path(dir, "names.dmp"))
  x <- read_taxdump(dir)
  expect_length(morvane:::as_taxonomy(x)$id_table, 0L)
  ids <- c(sample(tree$tax_id, 30L), NA, 1e6L)
  expect_same_answers(x, ids, c(sample(nm, 20L), "syn 5", "taxon 0", NA))
})

test_that("a store of the Greengenes dump answers alike", {
  dir <- shared_dump("greengenes")
  x <- read_taxdump(dir)
  set.seed(3)
  tx <- morvane:::as_taxonomy(x)
  ids <- c(sample(tx$tax_id, 200L), NA, -5L)
  nm <- c(sample(find_taxa(x, "Bacteria")$name, 1L), taxon_names(x, sample(tx$tax_id, 200L)),
    "no such taxon")
  expect_same_answers(x, ids, nm)
})

test_that("an opened taxdump is what a read one is, its parts read on first use", {
  x <- read_taxdump(local_dump_dir())
  path <- local_store(x)
  y <- open_taxdump(path)
  for (part in c("taxonomy", "names", "merged", "deleted")) {
    expect_true(isTRUE(all.equal(y[[part]], x[[part]])), info = part)
    expect_identical(sealed_fields(y[[part]]), sealed_fields(x[[part]]), info = part)
  }
  expect_true(isTRUE(all.equal(y[c("taxonomy", "names", "merged", "deleted", "source")],
    x[c("taxonomy", "names", "merged", "deleted", "source")])))
  expect_length(y$taxonomy$tax_id, 19L)
  expect_identical(table(y$taxonomy$rank), table(x$taxonomy$rank))
  expect_identical(lapply(y, class)[names(x)], lapply(x, class))
  # A part taken out answers at once, as the taxdump's own does.
  tx <- y$taxonomy
  expect_identical(taxon_lineage(tx, 562L), taxon_lineage(x, 562L, as_names = FALSE))
  expect_identical(taxon_id(y$names, "Escherichia coli"), 562L)
  expect_error(taxon_names(y$taxonomy, 562L),
    "`x` is a taxonomy (read_taxonomy()), which holds no names", fixed = TRUE,
    class = "morvane_error_argument")
  # An edited copy answers for itself, checked in full; the opened one as it was.
  edited <- y
  edited$taxonomy$rank[edited$taxonomy$tax_id == 562L] <- "strain"
  expect_identical(taxon_rank(edited, 562L), "strain")
  expect_identical(taxon_rank(y, 562L), "species")
  broken <- y
  broken$names$offset[1] <- 1e6L
  expect_error(taxon_id(broken, "Escherichia coli"), class = "morvane_error_argument")
  expect_identical(taxon_id(y, "Escherichia coli"), 562L)
  # str() and print() show what is there: the parts, the store and where
  # it was read from.
  shown <- utils::capture.output(str(y, max.level = 1))
  expect_true(any(grepl("taxonomy:List of 11", shown)))
  printed <- utils::capture.output(print(y))
  expect_match(printed[1], paste0("store ", normalizePath(path)), fixed = TRUE)
  expect_match(printed[2], x$source, fixed = TRUE)
  expect_lte(length(printed), 7L)
  expect_identical(y$store, normalizePath(path))
})

test_that("a damaged file is refused by every call that reads it, and only by those", {
  x <- read_taxdump(local_dump_dir())
  path <- local_store(x)
  f <- store_file(path, "names.scientific")
  bytes <- readBin(f, "raw", file.size(f))
  writeBin(xor(bytes, as.raw(1L)), f)
  y <- open_taxdump(path)
  expect_identical(taxon_lineage(y, 562L, as_names = TRUE), taxon_lineage(x, 562L, as_names = TRUE))
  for (i in 1:2) {
    expect_error(find_taxa(y, "Escherichia coli"), class = "morvane_error_store")
    expect_error(find_taxa(y, "Escherichia coli"), "names.scientific.*has changed since",
      class = "morvane_error_store")
  }
  expect_identical(taxon_rank(y, 562L), "species")
  # A store moved since it was opened: the advice is to open it again.
  path <- local_store(x)
  y <- open_taxdump(path)
  moved <- withr::local_tempfile()
  file.rename(path, moved)
  expect_error(taxon_id(y, "Escherichia coli"), "open the store again where it is now",
    class = "morvane_error_store")
  expect_identical(taxon_id(open_taxdump(moved), "Escherichia coli"), 562L)
})

test_that("a copy of a store's taxdump in another session opens the same store", {
  x <- read_taxdump(local_dump_dir())
  path <- local_store(x)
  y <- open_taxdump(path)
  ids <- c(562L, 9606L, 1224L, NA)
  nm <- c("Escherichia coli", "nothing")
  # Copies with nothing read, and with some of each part read.
  fresh <- unserialize(serialize(y, NULL))
  taxon_id(y, "Escherichia coli")
  taxon_lineage(y, 562L)
  partly <- unserialize(serialize(y, NULL))
  expect_identical(all_answers(fresh, ids, nm), all_answers(x, ids, nm))
  expect_identical(all_answers(partly, ids, nm), all_answers(x, ids, nm))
  # A copy carries no vector of the store; a part taken out carries its own.
  expect_lt(length(serialize(y, NULL)), 4000)
  part <- unserialize(serialize(y$names, NULL))
  expect_identical(taxon_id(part, "Escherichia coli"), 562L)
  # On cluster workers, each opening the store once for its part.
  skip_if_not_installed("parallel")
  cl <- parallel::makePSOCKcluster(2)
  on.exit(parallel::stopCluster(cl), add = TRUE)
  parallel::clusterCall(cl, .libPaths, .libPaths())
  parallel::clusterEvalQ(cl, suppressPackageStartupMessages(library(morvane)))
  parallel::clusterExport(cl, "y", envir = environment())
  got <- parallel::parLapply(cl, list(562L, c(9606L, 1224L)), function(i) {
    list(taxon_lineage(y, i, TRUE), taxon_id(y, taxon_names(y, i)), length(y$taxonomy$tax_id))
  })
  expect_identical(got, lapply(list(562L, c(9606L, 1224L)), function(i) {
    list(taxon_lineage(x, i, TRUE), taxon_id(x, taxon_names(x, i)), 19L)
  }))

  # Not when the store has gone, or has been written again since.
  gone <- unserialize(serialize(open_taxdump(path), NULL))
  again <- unserialize(serialize(open_taxdump(path), NULL))
  save_taxdump(read_taxdump(local_dump_dir(merged = FALSE)), path, overwrite = TRUE)
  expect_error(taxon_id(again, "Escherichia coli"), "has been written again since",
    class = "morvane_error_store")
  unlink(path, recursive = TRUE)
  expect_error(taxon_lineage(gone, 562L), "the store is not there", class = "morvane_error_store")
})

test_that("save_taxdump() replaces only a store, and only when told to", {
  x <- read_taxdump(local_dump_dir())
  path <- local_store(x)
  expect_error(save_taxdump(x, path), "`path` names something that exists.*overwrite = TRUE",
    class = "morvane_error_argument")
  y <- read_taxdump(local_dump_dir(merged = FALSE))
  save_taxdump(y, path, overwrite = TRUE)
  expect_identical(open_taxdump(path)$merged, y$merged)
  expect_identical(list.files(dirname(path), pattern = basename(path), all.files = TRUE),
    basename(path))

  other <- withr::local_tempfile()
  dir.create(other)
  writeLines("keep me", file.path(other, "notes.txt"))
  expect_error(save_taxdump(x, other, overwrite = TRUE), "is not a taxdump store.*left as it is",
    class = "morvane_error_argument")
  expect_identical(list.files(other), "notes.txt")
  expect_error(save_taxdump(x$taxonomy, withr::local_tempfile()), "`x` must be a taxdump",
    class = "morvane_error_argument")
  expect_error(save_taxdump(x, file.path(other, "no", "such")), "lies in a folder that does not exist",
    class = "morvane_error_argument")
  expect_error(open_taxdump(other), "`path` is not an intact taxdump store.*no manifest",
    class = "morvane_error_store")
  expect_error(open_taxdump(file.path(other, "notes.txt")), "must be the folder of a taxdump store",
    class = "morvane_error_argument")
})

# --- Damaged stores ---------------------------------------------------------

# Opens the store at `path` and asks both parts, every vector of them (their
# objects), and the tables kept with them.
use_store <- function(path) {
  y <- open_taxdump(path)
  list(taxon_lineage(y, c(562L, 9606L), as_names = TRUE),
    taxon_lca(y, rep(c(562L, 9606L, 1224L), 50000L), rep_len(1:70000, 150000L)),
    morvane:::taxdump_part(y, "names", "x", NULL),
    morvane:::taxdump_part(y, "taxonomy", "x", NULL),
    # With the names loaded, the table of scientific names is read whole.
    taxon_names(y, c(562L, 9606L)))
}

# Rewrites the manifest of the store `path` through `edit` (a function of
# its lines without the seal), sealing it again when `reseal`.
edit_manifest <- function(path, edit, reseal = TRUE) {
  f <- file.path(path, "manifest")
  lines <- readLines(f)
  body <- edit(lines[-length(lines)])
  text <- charToRaw(paste0(paste(body, collapse = "\n"), "\n"))
  seal <- if (reseal) digest::digest(text, algo = "xxhash64", serialize = FALSE) else
    sub("^seal ", "", lines[length(lines)])
  writeBin(c(text, charToRaw(paste0("seal ", seal, "\n"))), f)
}

# Replaces the file `name` of the store `path` by the vector `v` and
# records its hash, as a store written with those bytes would: only the
# checks that keep the routines safe stand between it and an answer.
forge_file <- function(path, name, v) {
  f <- store_file(path, name)
  if (is.raw(v)) writeBin(v, f) else writeBin(as.integer(v), f, size = 4L, endian = "little")
  bytes <- readBin(f, "raw", file.size(f))
  hash <- function(b) digest::digest(b, algo = "xxhash64", serialize = FALSE)
  from <- seq.int(1, length(bytes), by = 16384)
  blocks <- vapply(from, function(i) hash(bytes[i:min(length(bytes), i + 16383)]), "")
  edit_manifest(path, function(lines) {
    at <- startsWith(lines, paste0("file ", name, " "))
    parts <- strsplit(lines[at], " ")[[1]]
    lines[at] <- paste("file", name, parts[3], length(v), hash(bytes))
    lines <- lines[!startsWith(lines, paste0("blocks ", name, " "))]
    if (length(bytes)) lines <- c(lines, paste("blocks", name, paste(blocks, collapse = ",")))
    lines
  })
}

# Whether no vector of the part `part` of the opened taxdump `y` is loaded,
# as the store's small questions tell (store_small.R's `loaded()`).
part_unloaded <- function(y, part) {
  entry <- morvane:::seal_entries(morvane:::seal_key(.subset2(.subset2(y, part), "seal")))[[1]]
  made <- environment(environment(get(".small", entry)[[1]])$loaded)$made
  length(ls(made, all.names = TRUE)) == 0L
}

# The lines of print() after the first, which names where a taxdump is.
printed_body <- function(x) {
  shown <- utils::capture.output(print(x))
  shown[-seq_len(grep("^  nodes:", shown) - 1L)]
}

test_that("a store keeps the release, and print() of it loads no part and says the same", {
  x <- read_taxdump(local_dump_dir())
  downloaded <- list(date = "2024-01-01", source = "https://example.org/taxdmp_2024-01-01.zip",
    downloaded = .POSIXct(1704103200.123456, tz = "UTC"), md5 = strrep("0f", 16),
    verified = TRUE, archive = "/cache/taxdump-2024-01-01.zip")
  releases <- list(
    read = x$release,
    downloaded = do.call(morvane:::new_release, downloaded),
    # Texts that a manifest line could not hold as they are, and no checksum.
    odd = do.call(morvane:::new_release, utils::modifyList(downloaded, list(
      source = "a path\nwith a line break, a blank and \u00e9", md5 = NA_character_,
      verified = FALSE, downloaded = .POSIXct(NA_real_, tz = "UTC")))))
  for (case in names(releases)) {
    x$release <- releases[[case]]
    y <- open_taxdump(local_store(x))
    expect_identical(y$release, x$release, info = case)
    expect_identical(printed_body(y), printed_body(x), info = case)
    expect_true(part_unloaded(y, "taxonomy") && part_unloaded(y, "names"), info = case)
    expect_true(isTRUE(all.equal(y, x)), info = case)
  }
  expect_match(printed_body(y), "^  release: 2024-01-01, a path", all = FALSE)
  # A taxdump that holds names but is read without them, and one without a
  # release, print alike.
  x <- read_taxdump(local_dump_dir(), read_names = FALSE)
  x$release <- NULL
  y <- open_taxdump(local_store(x))
  expect_null(y$release)
  expect_identical(printed_body(y), printed_body(x))
  expect_true(part_unloaded(y, "taxonomy"))
  # A release is compared as little as where a taxdump is kept.
  y$release <- releases$downloaded
  expect_true(isTRUE(all.equal(y, x)))
  x$release <- list(date = "today")
  expect_error(save_taxdump(x, withr::local_tempfile()), "holds a release that is not",
    class = "morvane_error_argument")
})

test_that("a store saved before it kept counts and releases opens and prints as before", {
  x <- read_taxdump(local_dump_dir())
  path <- local_store(x)
  edit_manifest(path, function(l) l[!grepl("^(count|release) ", l)])
  y <- open_taxdump(path)
  expect_null(y$release)
  expect_identical(printed_body(y), printed_body(x)[1:4])
  # Without the deepest depth, print() loads the taxonomy to count it.
  expect_false(part_unloaded(y, "taxonomy"))
  expect_true(isTRUE(all.equal(y, x)))

  # Count and release lines that do not hold what they say are damage.
  edits <- list(
    depth_beyond_nodes = function(l) sub("^count max_depth .*", "count max_depth 20", l),
    depth_not_a_number = function(l) sub("^count max_depth .*", "count max_depth x", l),
    release_field_missing = function(l) l[!startsWith(l, "release md5 ")],
    release_field_twice = function(l) c(l, grep("^release date ", l, value = TRUE)),
    release_verified = function(l) sub("^release verified .*", "release verified 2", l),
    release_date = function(l) sub("^release date .*", paste("release date",
      paste(as.character(charToRaw("yesterday")), collapse = "")), l),
    release_time = function(l) sub("^release downloaded .*", "release downloaded soon", l))
  for (edit in names(edits)) {
    path <- local_store(x)
    edit_manifest(path, edits[[edit]])
    expect_error(open_taxdump(path), "not an intact taxdump store", class = "morvane_error_store",
      info = edit)
  }
  # A count this version does not know is passed over.
  path <- local_store(x)
  edit_manifest(path, function(l) c(l, "count leaves 7"))
  expect_identical(printed_body(open_taxdump(path)), printed_body(x))
})

test_that("a store of a tree deeper than a byte holds, and of many ranks, answers alike", {
  n <- 600L
  dir <- withr::local_tempfile()
  dir.create(dir)
  file.copy(local_nodes_file(seq_len(n), c(1L, seq_len(n - 1L)), rank = paste("rank", seq_len(n))),
    file.path(dir, "nodes.dmp"))
  file.copy(local_names_dmp(seq_len(n), paste("taxon", seq_len(n))), file.path(dir, "names.dmp"))
  x <- read_taxdump(dir)
  path <- local_store(x)
  types <- vapply(strsplit(grep("^file taxonomy[.](depth|rank_code) ", readLines(file.path(path,
    "manifest")), value = TRUE), " "), `[`, "", 3L)
  expect_identical(types, c("int32", "int32"))
  expect_same_answers(x, c(n, 300L, 1L, NA), c("taxon 600", "taxon 1"))
})

test_that("a store of tax ids in order, as NCBI's, makes their table of rows and checks their order", {
  set.seed(5)
  tree <- random_tree(3000L, reach = 40L, spread = 3, sorted = TRUE)
  dir <- withr::local_tempfile()
  dir.create(dir)
  file.copy(local_nodes_file(tree$tax_id, tree$parent, rank = "genus"), file.path(dir, "nodes.dmp"))
  file.copy(local_names_dmp(tree$tax_id, paste0("taxon ", tree$tax_id)), file.path(dir, "names.dmp"))
  x <- read_taxdump(dir)
  expect_true(length(morvane:::as_taxonomy(x)$id_table) > 0L)
  expect_same_answers(x, c(sample(tree$tax_id, 30L), NA, 1e6L), paste0("taxon ", tree$tax_id[1:9]))
  path <- local_store(x)
  expect_false(any(startsWith(list.files(path), "taxonomy.id_table")))
  forge_file(path, "taxonomy.tax_id", rev(tree$tax_id))
  expect_error(taxon_lineage(open_taxdump(path), tree$tax_id[1:100]),
    "taxonomy files do not fit together", class = "morvane_error_store")
})

test_that("a byte changed in any file of a store is refused", {
  x <- read_taxdump(local_dump_dir())
  path <- local_store(x)
  expect_no_error(use_store(path))
  files <- list.files(path)
  for (name in files) {
    copy <- withr::local_tempfile()
    dir.create(copy)
    file.copy(file.path(path, files), copy)
    f <- file.path(copy, name)
    bytes <- readBin(f, "raw", file.size(f))
    if (!length(bytes)) {
      bytes <- as.raw(1L)  # an empty file can only grow
    } else {
      at <- (length(bytes) + 1L) %/% 2L
      bytes[at] <- xor(bytes[at], as.raw(0x10))
    }
    writeBin(bytes, f)
    expect_error(use_store(copy), class = "morvane_error_store", info = name)
  }
})

test_that("truncated, missing, swapped and edited files, and other formats, are refused", {
  x <- read_taxdump(local_dump_dir())
  # Another dump of the same shape: one letter of one name differs.
  other_dir <- local_dump_dir()
  f <- file.path(other_dir, "names.dmp")
  writeLines(sub("Homo sapiens", "Homo sapienz", readLines(f), fixed = TRUE), f)
  other <- read_taxdump(other_dir)
  cases <- list(
    truncated = list(function(p) {
      f <- store_file(p, "names.pool")
      writeBin(readBin(f, "raw", file.size(f))[1:100], f)
    }, "'names.pool' has changed size"),
    missing = list(function(p) unlink(store_file(p, "taxonomy.depth")),
      "'taxonomy.depth' is missing"),
    manifest_missing = list(function(p) unlink(file.path(p, "manifest")), "has no manifest"),
    swapped = list(function(p) {
      q <- local_store(other)
      expect_identical(file.size(store_file(q, "names.pool")), file.size(store_file(p, "names.pool")))
      file.copy(store_file(q, "names.pool"), store_file(p, "names.pool"), overwrite = TRUE)
    }, "'names.pool' has changed since it was written"),
    manifest_hash_edited = list(function(p) edit_manifest(p, function(l) {
      at <- grep("^file taxonomy.depth ", l)
      l[at] <- sub("[0-9a-f]$", "x", l[at])
      l
    }, reseal = FALSE), "manifest has changed since it was written"),
    manifest_flag_edited = list(function(p) edit_manifest(p, function(l) {
      sub("^flag names 1$", "flag names 0", l)
    }, reseal = FALSE), "manifest has changed since it was written"),
    manifest_truncated = list(function(p) {
      f <- file.path(p, "manifest")
      writeBin(readBin(f, "raw", file.size(f))[1:200], f)
    }, "manifest (has changed|is damaged)"),
    manifest_type_edited = list(function(p) edit_manifest(p, function(l) {
      sub("^file names.offset int32", "file names.offset raw", l)
    }), "manifest is damaged"),
    older_format = list(function(p) edit_manifest(p, function(l) sub("^format 3$", "format 2", l)),
      "format 2 of the store, and this version of morvane reads format 3"),
    newer_format = list(function(p) edit_manifest(p, function(l) sub("^format 3$", "format 4", l),
      reseal = FALSE), "format 4 of the store"),
    # Bytes forged with their hashes recorded: the routines' own checks.
    offsets_outside_pool = list(function(p) {
      forge_file(p, "names.offset", c(0L, 1e6L, rep(0L, 28L)))
    }, "name index is damaged: `offset` holds offsets outside the name pool"),
    pool_without_nul = list(function(p) {
      f <- store_file(p, "names.pool")
      forge_file(p, "names.pool", c(readBin(f, "raw", file.size(f)), charToRaw("x")))
    }, "the name pool does not end in NUL"),
    sci_outside_pool = list(function(p) {
      forge_file(p, "names.sci_table", c(rep(NA, 561L), 5000L))
    }, "table of scientific names is damaged"),
    parent_rows_outside = list(function(p) {
      forge_file(p, "taxonomy.parent_row", rep(25L, 19L))
    }, "taxonomy files do not fit together"),
    parent_rows_in_a_cycle = list(function(p) {
      f <- store_file(p, "taxonomy.parent_row")
      rows <- readBin(f, "integer", 19L, endian = "little")
      leaf <- which(!seq_len(19L) %in% rows)[1L]
      rows[rows[leaf]] <- leaf
      forge_file(p, "taxonomy.parent_row", rows)
    }, "taxonomy files do not form a tree"),
    positions_repeated = list(function(p) {
      f <- store_file(p, "taxonomy.position")
      pos <- readBin(f, "integer", 19L, endian = "little")
      pos[pos == 2L] <- 3L
      forge_file(p, "taxonomy.position", pos)
    }, "taxonomy files do not form a tree"),
    root_elsewhere = list(function(p) edit_manifest(p, function(l) {
      sub("^row root [0-9]+$", "row root 3", l)
    }), "taxonomy files do not form a tree"),
    rmq_short = list(function(p) forge_file(p, "rmq.k", 1:5),
      "tables of ancestors do not fit its taxonomy"))
  for (case in names(cases)) {
    path <- local_store(x)
    cases[[case]][[1]](path)
    expect_error(use_store(path), cases[[case]][[2]], info = case, class = "morvane_error_store")
    expect_error(use_store(path), class = "morvane_error_store")
  }
})

# --- Attacks on a store's folder ---------------------------------------------

test_that("links, FIFOs and folders in a store are refused without waiting or following", {
  skip_on_os("windows")
  x <- read_taxdump(local_dump_dir())
  outside <- withr::local_tempfile()
  writeBin(as.raw(1:76), outside)
  Sys.chmod(outside, "0600")
  fifo <- function(f) {
    unlink(f)
    stopifnot(system2("mkfifo", shQuote(f)) == 0L)
  }
  as_link <- function(f) {
    unlink(f)
    file.symlink(outside, f)
  }
  cases <- list(
    part_link = list(function(p) as_link(store_file(p, "taxonomy.tax_id")), "is a link"),
    manifest_link = list(function(p) {
      copy <- withr::local_tempfile(.local_envir = parent.frame(3))
      file.copy(file.path(p, "manifest"), copy)
      unlink(file.path(p, "manifest"))
      file.symlink(copy, file.path(p, "manifest"))
    }, "no manifest"),
    part_fifo = list(function(p) fifo(store_file(p, "names.pool")), "changed size"),
    manifest_fifo = list(function(p) fifo(file.path(p, "manifest")), "damaged"),
    part_folder = list(function(p) {
      f <- store_file(p, "taxonomy.depth")
      unlink(f)
      dir.create(f)
    }, "is a folder"))
  for (case in names(cases)) {
    path <- local_store(x)
    cases[[case]][[1]](path)
    expect_error(use_store(path), cases[[case]][[2]], class = "morvane_error_store", info = case)
    expect_false(is.null(morvane:::store_problem(path)), info = case)
    # Replaced all the same, through no link.
    if (!startsWith(case, "manifest")) {
      expect_no_error(save_taxdump(x, path, overwrite = TRUE))
      expect_no_error(use_store(path))
      expect_null(morvane:::store_problem(path))
    }
  }
  expect_identical(readBin(outside, "raw", 100L)[1:3], as.raw(1:3))
  expect_identical(format(file.info(outside)$mode), "600")

  # A store's name that is a link is neither opened, nor replaced.
  real <- local_store(x)
  link <- withr::local_tempfile()
  file.symlink(real, link)
  expect_error(open_taxdump(link), class = "morvane_error_argument")
  expect_error(save_taxdump(x, link, overwrite = TRUE), "is not a taxdump store",
    class = "morvane_error_argument")
  expect_null(morvane:::store_problem(real))
})

is_link_test <- function(f) {
  link <- Sys.readlink(f)
  !is.na(link) & nzchar(link)
}

test_that("replacing a store removes its old files only, through no link and changing no mode", {
  x <- read_taxdump(local_dump_dir())
  path <- local_store(x)
  keep <- withr::local_tempfile()
  dir.create(keep)
  writeLines("mine", file.path(keep, "notes"))
  Sys.chmod(c(keep, file.path(keep, "notes")), c("0700", "0600"))
  # An old part replaced by a link to a folder, a file of the user's beside.
  old <- store_file(path, "deleted")
  unlink(old)
  file.symlink(keep, old)
  writeLines("user", file.path(path, "README"))
  save_taxdump(read_taxdump(local_dump_dir(merged = FALSE)), path, overwrite = TRUE)
  expect_identical(open_taxdump(path)$merged$old_tax_id, integer(0))
  expect_false(is_link_test(old))
  expect_identical(readLines(file.path(keep, "notes")), "mine")
  expect_identical(format(file.info(c(keep, file.path(keep, "notes")))$mode), c("700", "600"))
  expect_true(file.exists(file.path(path, "README")))
  expect_only_current_files(path, x)
})

test_that("a save that cannot finish is an error, and leaves the store that was there", {
  skip_on_os(c("windows", "mac"))
  skip_if_not(identical(unname(Sys.info()[["user"]]), "root"), "mounting a small file system needs root")
  mnt <- withr::local_tempfile()
  dir.create(mnt)
  ok <- system2("mount", c("-t", "tmpfs", "-o", "size=2m", "tmpfs", shQuote(mnt)),
    stdout = FALSE, stderr = FALSE) == 0L
  skip_if_not(ok, "no small file system can be mounted here")
  withr::defer(system2("umount", shQuote(mnt)))
  small <- read_taxdump(local_dump_dir())
  set.seed(2)
  n <- 100000L
  dir <- withr::local_tempfile()
  dir.create(dir)
  file.copy(local_nodes_file(seq_len(n), pmax(1L, seq_len(n) - sample.int(9L, n, TRUE))),
    file.path(dir, "nodes.dmp"))
  big <- read_taxdump(dir)
  path <- file.path(mnt, "store")
  expect_error(save_taxdump(big, path), "could not be written whole.*disk full",
    class = "morvane_error_store")
  expect_identical(list.files(mnt, all.files = TRUE, no.. = TRUE), character(0))
  save_taxdump(small, path)
  expect_error(save_taxdump(big, path, overwrite = TRUE), class = "morvane_error_store")
  expect_null(morvane:::store_problem(path))
  expect_identical(taxon_lineage(open_taxdump(path), 562L), taxon_lineage(small, 562L))
  expect_identical(list.files(mnt, all.files = TRUE, no.. = TRUE), "store")
  expect_only_current_files(path, small)
})

test_that("a store killed while it is replaced opens as the old store or the new one", {
  skip_on_os("windows")
  a <- read_taxdump(local_dump_dir())
  b <- read_taxdump(local_dump_dir(merged = FALSE))
  path <- local_store(a)
  src <- withr::local_tempfile()
  saveRDS(list(a = a, b = b), src)
  script <- withr::local_tempfile(fileext = ".R")
  writeLines(c("library(morvane)", sprintf("x <- readRDS('%s')", src),
    sprintf("repeat for (k in c('b', 'a')) save_taxdump(x[[k]], '%s', overwrite = TRUE)", path)),
    script)
  for (i in 1:6) {
    p <- processx::process$new(file.path(R.home("bin"), "Rscript"), script,
      env = c("current", R_LIBS = paste(.libPaths(), collapse = ":")))
    Sys.sleep(1 + i / 7)
    p$kill()
    expect_true(length(open_taxdump(path)$merged$old_tax_id) %in% c(0L, 3L))
    expect_null(morvane:::store_problem(path))
  }
  # What killed saves left goes with the next save once an hour old (a
  # younger one may be a save still under way).
  Sys.setFileTime(list.files(path, full.names = TRUE), Sys.time() - 7200)
  save_taxdump(a, path, overwrite = TRUE)
  expect_only_current_files(path, a)
})

test_that("processes replacing one store at once leave a sound store", {
  skip_on_os("windows")
  a <- read_taxdump(local_dump_dir())
  path <- local_store(a)
  src <- withr::local_tempfile()
  saveRDS(list(a, read_taxdump(local_dump_dir(merged = FALSE))), src)
  script <- withr::local_tempfile(fileext = ".R")
  writeLines(c("library(morvane)", sprintf("x <- readRDS('%s')", src),
    sprintf("for (i in 1:15) save_taxdump(x[[i %%%% 2 + 1]], '%s', overwrite = TRUE)", path)),
    script)
  procs <- lapply(1:3, function(i) processx::process$new(file.path(R.home("bin"), "Rscript"),
    script, env = c("current", R_LIBS = paste(.libPaths(), collapse = ":")), stderr = "|"))
  for (p in procs) p$wait(60000)
  expect_identical(vapply(procs, function(p) p$get_exit_status(), 0L), rep(0L, 3L))
  expect_null(morvane:::store_problem(path))
  expect_true(length(open_taxdump(path)$merged$old_tax_id) %in% c(0L, 3L))
})

test_that("long store names are refused before anything is written", {
  x <- read_taxdump(local_dump_dir())
  long <- file.path(withr::local_tempdir(), strrep("s", 250L))
  expect_error(save_taxdump(x, long), "has a name of 250 bytes", class = "morvane_error_argument")
  expect_identical(list.files(dirname(long), all.files = TRUE, no.. = TRUE), character(0))
})

test_that("the fuzzy tables built before a save are kept in the store, and used", {
  x <- read_taxdump(local_dump_dir())
  plain <- local_store(x)
  q <- c("Escherichia colli", "Homo sapiens", "Salmonela")
  want <- find_taxa(x, q, max_distance = 2)
  saved <- local_store(x)
  expect_false(any(startsWith(list.files(plain), "names.fuzzy")))
  expect_true(any(startsWith(list.files(saved), "names.fuzzy")))
  y <- open_taxdump(saved)
  expect_identical(find_taxa(y, q, max_distance = 2), want)
  expect_identical(find_taxa(open_taxdump(plain), q, max_distance = 2), want)
  # A damaged table is refused; one of another version is built afresh.
  f <- store_file(saved, "names.fuzzy")
  forge_file(saved, "names.fuzzy", serialize(list(a = 1, e = new.env()), NULL))
  expect_error(find_taxa(open_taxdump(saved), q, max_distance = 2), "fuzzy tables are damaged",
    class = "morvane_error_store")
  expect_identical(find_taxa(open_taxdump(saved), q), find_taxa(x, q))
  edit_manifest(saved, function(l) sub("^text package .*", "text package 302e30", l))
  expect_identical(find_taxa(open_taxdump(saved), q, max_distance = 2), want)
})

# --- Small questions ----------------------------------------------------------

# A dump of `n` nodes whose names try the name order: each taxon's name,
# copies of some in other letter cases and under other taxa, names that
# start others, and a non-ASCII one; tax ids sorted or not. Its pool spans
# several blocks of the store.
tricky_dump <- function(n, sorted, env = parent.frame()) {
  tree <- random_tree(n, reach = 30L, spread = 3, sorted = sorted)
  dir <- withr::local_tempfile(.local_envir = env)
  dir.create(dir)
  ranks <- c("no rank", "genus", "species", "family", "Order")
  file.copy(local_nodes_file(tree$tax_id, tree$parent, rank = sample(ranks, n, TRUE),
    env = env), file.path(dir, "nodes.dmp"))
  sci <- paste("Taxon", tree$tax_id, "of a tricky dump", strrep("x", tree$tax_id %% 7L))
  other <- sample(n, n %/% 4L)
  alias <- c(toupper(sci[other[1:50]]), "Shared", "SHARED", "shared", "Shar", "Shared_",
    "Shared[1]", "Shared name", "B\u00e4ckerhefe")
  alias_ids <- c(tree$tax_id[other[1:50]], sample(tree$tax_id, 8L))
  file.copy(local_names_dmp(c(tree$tax_id, alias_ids), c(sci, alias),
    c(rep("scientific name", n), rep("synonym", length(alias))), env = env),
    file.path(dir, "names.dmp"))
  list(dir = dir, tax_id = tree$tax_id, sci = sci)
}

# Every small question of `q` (names) and `ids`, on a store just opened.
small_answers <- function(x, q, ids) {
  list(find = grab(find_taxa(x, q)), id = grab(taxon_id(x, q)),
    names = grab(taxon_names(x, ids)), rank = grab(taxon_rank(x, ids)),
    parent = grab(taxon_parent(x, ids)), lineage = grab(taxon_lineage(x, ids, TRUE)),
    ranks = grab(taxon_ranks(x, ids)),
    string = grab(taxon_lineage_string(x, ids, ranks = c("order", "genus", "species"))))
}

test_that("small questions of a store just opened answer as the whole taxdump", {
  set.seed(21)
  for (sorted in c(TRUE, FALSE)) {
    d <- tricky_dump(6000L, sorted)
    x <- read_taxdump(d$dir)
    path <- local_store(x)
    pick <- sample(6000L, 6L)
    cases <- list(
      plain = list(d$sci[pick], d$tax_id[pick]),
      case_and_blanks = list(c(toupper(d$sci[pick[1]]), paste0("  ", d$sci[pick[2]], " "),
        tolower(d$sci[pick[3]])), c(d$tax_id[pick[1:2]], NA)),
      shared_and_prefixes = list(c("shared", "Shar", "Sha", "Shared_", "Shared[1]",
        "shared name", "Shared names", ""), d$tax_id[1]),
      missing = list(c("no such taxon", NA, "Taxon", "zzzz", "A"), c(-1L, 0L, 99999999L, NA)),
      first_and_last = list(sort(d$sci)[c(1, 6000)], range(d$tax_id)))
    for (case in names(cases)) {
      q <- cases[[case]][[1]]
      ids <- cases[[case]][[2]]
      y <- open_taxdump(path)
      index <- morvane:::index_open(y)
      expect_false(identical(morvane:::entry_for(index, "names", q), index), info = case)
      tx <- morvane:::as_taxonomy(y)
      expect_false(identical(morvane:::entry_for(tx, "taxonomy", ids), tx), info = case)
      expect_identical(small_answers(y, q, ids), small_answers(x, q, ids),
        info = paste(case, sorted))
    }
  }
  # Questions the small path leaves to the whole part: non-ASCII names,
  # many keys, a part loaded already.
  y <- open_taxdump(path)
  index <- morvane:::index_open(y)
  for (q in list("B\u00e4ckerhefe", d$sci[1:100])) {
    expect_identical(morvane:::entry_for(index, "names", q), index)
    expect_identical(taxon_id(y, q), taxon_id(x, q))
  }
  expect_identical(morvane:::entry_for(index, "names", "Shared"), index)
})

test_that("a small question refuses a damaged block it reads, and answers without it", {
  set.seed(4)
  d <- tricky_dump(6000L, TRUE)
  x <- read_taxdump(d$dir)
  path <- local_store(x)
  f <- store_file(path, "names.pool")
  bytes <- readBin(f, "raw", file.size(f))
  expect_gt(length(bytes), 2 * 16384)
  bytes[10] <- xor(bytes[10], as.raw(1L))
  writeBin(bytes, f)
  # The first name of names.dmp lies in the pool's first block.
  y <- open_taxdump(path)
  expect_error(taxon_id(y, d$sci[1]), "names.pool.*has changed since",
    class = "morvane_error_store")
  expect_error(taxon_names(y, d$tax_id[1]), class = "morvane_error_store")
  expect_identical(taxon_lineage(y, d$tax_id[1:3], as_names = FALSE),
    taxon_lineage(x, d$tax_id[1:3], as_names = FALSE))
  # A forged climb is refused, not followed for ever.
  path <- local_store(x)
  up <- readBin(store_file(path, "taxonomy.parent_row"), "integer", 6000L, endian = "little")
  leaf <- which(!seq_len(6000L) %in% up)[1L]
  up[up[leaf]] <- leaf
  forge_file(path, "taxonomy.parent_row", up)
  expect_error(taxon_lineage(open_taxdump(path), d$tax_id[leaf]), "do not form a tree",
    class = "morvane_error_store")
})

test_that("the keys of a lineage build are kept by the store, read on first use and checked", {
  keys <- c("RS_GCF_000005845.2", "feature \u00e9", "", "GB_GCA_1")
  x <- read_lineages(c("d__Bacteria;p__Pseudomonadota;g__Escherichia;s__Escherichia coli",
    "d__Bacteria;p__Bacillota", "d__Archaea", "d__Bacteria;p__Bacillota;g__Bacillus"),
    keys = keys)
  asked <- c(rev(keys), "not a key", NA)
  path <- local_store(x)
  y <- open_taxdump(path)
  expect_s3_class(.subset2(y, "keys"), "morvane_store_keys")
  expect_match(utils::capture.output(print(y)), "^  keys: +4 ", all = FALSE)
  expect_identical(key_tax_ids(y, asked), key_tax_ids(x, asked))
  expect_identical(y$keys, x$keys)
  expect_true(all.equal(y, x))
  # Saved again from the store, the keys go along.
  again <- local_store(y)
  expect_identical(key_tax_ids(open_taxdump(again), asked), key_tax_ids(x, asked))

  cases <- list(
    byte_flipped = list(function(p) {
      f <- store_file(p, "keys.key")
      bytes <- readBin(f, "raw", file.size(f))
      bytes[2] <- xor(bytes[2], as.raw(0x10))
      writeBin(bytes, f)
    }, "'keys.key' has changed since it was written"),
    pool_unended = list(function(p) {
      forge_file(p, "keys.key", charToRaw("a\001b\001c\001d"))
    }, "keys are damaged"),
    a_key_missing = list(function(p) forge_file(p, "keys.tax_id", 1:3), "keys are damaged"))
  for (case in names(cases)) {
    p <- local_store(x)
    cases[[case]][[1]](p)
    # The store opens; what reads the keys is refused.
    z <- open_taxdump(p)
    expect_identical(taxon_lineage(z, 1L, as_names = FALSE), taxon_lineage(x, 1L, as_names = FALSE))
    expect_error(key_tax_ids(z, keys), cases[[case]][[2]], class = "morvane_error_store",
      info = case)
  }
  # A file of the keys gone, or a manifest that names keys twice: the store
  # is refused when it is opened.
  p <- local_store(x)
  unlink(store_file(p, "keys.tax_id"))
  expect_error(open_taxdump(p), "'keys.tax_id' is missing", class = "morvane_error_store")
  p <- local_store(x)
  edit_manifest(p, function(l) append(l, "flag keys 1", after = grep("^flag keys", l)))
  expect_error(open_taxdump(p), "manifest is damaged", class = "morvane_error_store")
})

test_that("a store of a taxdump without keys is written as before keys were kept", {
  x <- read_taxdump(local_dump_dir())
  path <- local_store(x)
  expect_false(any(grepl("keys", readLines(file.path(path, "manifest")))))
  y <- open_taxdump(path)
  expect_null(.subset2(y, "keys"))
  expect_error(key_tax_ids(y, "a"), class = "morvane_error_argument")
})

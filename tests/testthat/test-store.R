# The store: save_taxdump() and open_taxdump() give back a taxdump that
# answers exactly as the one saved, and a store whose bytes changed is
# refused, never answered from.

# A store of `x` in a temporary folder removed with the caller's frame.
local_store <- function(x, env = parent.frame()) {
  path <- withr::local_tempfile(.local_envir = env)
  save_taxdump(x, path)
  path
}

# Every query function on `x`, for the tax ids `ids` and the names `nm`,
# with warnings kept as part of the answer.
all_answers <- function(x, ids, nm) {
  grab <- function(expr) {
    w <- character(0)
    value <- withCallingHandlers(expr, warning = function(c) {
      w <<- c(w, conditionMessage(c))
      invokeRestart("muffleWarning")
    })
    list(value = value, warnings = w)
  }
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
    lineage = grab(taxon_lineage(x, ids)),
    lineage_names = if (named) grab(taxon_lineage(x, ids, names = TRUE)),
    ranks = grab(taxon_ranks(x, ids, names = named)),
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
    print = utils::capture.output(print(x)))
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

test_that("a store answers every query as the taxdump it was saved from", {
  set.seed(7)
  x <- suppressWarnings(read_taxdump(local_dump_dir()))
  ids <- c(562L, 12L, 100L, 9606L, 7L, NA, 999999L, 2L, 1224L)
  nm <- c("Escherichia coli", "E. coli", "Homo sapiens", "nothing", NA, " Bacteria ",
    "Pseudomonadota", "Salmonella enterica")
  expect_same_answers(x, ids, nm)

  # Without names, and with its names loaded before saving.
  expect_same_answers(read_taxdump(local_dump_dir(), names = FALSE), ids, nm)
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

test_that("the parts of a store load on first use, a vector at a time, and print briefly", {
  x <- read_taxdump(local_dump_dir())
  path <- local_store(x)
  y <- open_taxdump(path)
  made <- function(part) sort(ls(.subset2(y[[part]], "env")$made))
  expect_s3_class(y$names, "morvane_lazy_part")
  expect_true(morvane:::has_names(y))
  expect_output(print(y$names), "^<morvane_lazy_part> the names of the taxdump store .*loaded on first use")
  expect_identical(taxon_lineage(y, 562L), taxon_lineage(x, 562L))
  expect_identical(made("names"), character(0))
  expect_identical(made("taxonomy"), c("depth", "id_rows", "id_sorted", "parent_row", "tax_id"))
  expect_identical(taxon_id(y, "Escherichia coli"), 562L)
  expect_identical(made("names"), c("offset", "pool", "tax_id"))
  expect_output(print(y$names), "\\(3 of its 7 vectors loaded\\)")
  expect_true(is.list(y) && length(capture.output(print(y))) <= 6L)
  expect_error(taxon_names(y$taxonomy, 562L), "`x` is a taxonomy (read_taxonomy()), which holds no names", fixed = TRUE)

  # A damaged vector is refused by the first call that reads it, and by
  # every one after it; the answers that do not need it still come.
  f <- file.path(path, "names.scientific")
  bytes <- readBin(f, "raw", file.size(f))
  writeBin(xor(bytes, as.raw(1L)), f)
  y <- open_taxdump(path)
  expect_identical(taxon_lineage(y, 562L, names = TRUE), taxon_lineage(x, 562L, names = TRUE))
  for (i in 1:2) {
    expect_error(find_taxa(y, "Escherichia coli"),
      "`x` is a taxdump whose store .*names.scientific.*Save it again with save_taxdump")
  }
  expect_identical(taxon_names(y, 562L), "Escherichia coli")
})

test_that("a copy of a store's taxdump in another session opens the same store", {
  x <- read_taxdump(local_dump_dir())
  path <- local_store(x)
  y <- open_taxdump(path)
  ids <- c(562L, 9606L, 1224L, NA)
  nm <- c("Escherichia coli", "nothing")
  # Copies with nothing loaded, and with some of each part loaded.
  fresh <- unserialize(serialize(y, NULL))
  taxon_id(y, "Escherichia coli")
  taxon_lineage(y, 562L)
  partly <- unserialize(serialize(y, NULL))
  expect_identical(all_answers(fresh, ids, nm), all_answers(x, ids, nm))
  expect_identical(all_answers(partly, ids, nm), all_answers(x, ids, nm))
  # Not when the store has gone, or has been written again since with other
  # contents (the same contents make the same store).
  gone <- unserialize(serialize(open_taxdump(path), NULL))
  again <- unserialize(serialize(open_taxdump(path), NULL))
  save_taxdump(x, path, overwrite = TRUE)
  expect_identical(taxon_id(again, "Escherichia coli"), 562L)
  again <- unserialize(serialize(open_taxdump(path), NULL))
  save_taxdump(read_taxdump(local_dump_dir(merged = FALSE)), path, overwrite = TRUE)
  expect_error(taxon_id(again, "Escherichia coli"),
    "`x` holds a part of the taxdump store .* has been written again since: open the store again")
  unlink(path, recursive = TRUE)
  expect_error(taxon_lineage(gone, 562L), "the store is not there: open the store again")
  y <- open_taxdump(local_store(x))
  # Saving it reads every vector; each goes over once.
  save_taxdump(y, withr::local_tempfile())
  sent <- serialize(y, NULL)
  expect_lt(length(sent), 1.2 * length(serialize(x, NULL)))
  copy <- unserialize(sent)
  expect_output(print(copy$names), "\\(loaded\\)")
  expect_identical(all_answers(copy, ids, nm), all_answers(x, ids, nm))
})

test_that("save_taxdump() replaces only a store, and only when told to", {
  x <- read_taxdump(local_dump_dir())
  path <- local_store(x)
  expect_error(save_taxdump(x, path), "`path` names something that exists.*overwrite = TRUE")
  y <- read_taxdump(local_dump_dir(merged = FALSE))
  save_taxdump(y, path, overwrite = TRUE)
  expect_identical(open_taxdump(path)$merged, y$merged)
  expect_identical(list.files(dirname(path), pattern = basename(path), all.files = TRUE),
    basename(path))

  other <- withr::local_tempfile()
  dir.create(other)
  writeLines("keep me", file.path(other, "notes.txt"))
  expect_error(save_taxdump(x, other, overwrite = TRUE), "is not a taxdump store.*left as it is")
  expect_identical(list.files(other), "notes.txt")
  expect_error(save_taxdump(x$taxonomy, withr::local_tempfile()), "`x` must be a taxdump")
  expect_error(save_taxdump(x, file.path(other, "no", "such")), "lies in a folder that does not exist")
  expect_error(open_taxdump(other), "`path` is not an intact taxdump store.*no manifest")
  expect_error(open_taxdump(file.path(other, "notes.txt")), "must be the folder of a taxdump store")
})

# --- Damaged stores ---------------------------------------------------------

# Opens the store at `path` and asks both parts, every vector of them (their
# objects), and the tables kept with them.
use_store <- function(path) {
  y <- open_taxdump(path)
  list(taxon_lineage(y, c(562L, 9606L), names = TRUE),
    taxon_lca(y, rep(c(562L, 9606L, 1224L), 50000L), rep_len(1:70000, 150000L)),
    morvane:::taxdump_part(y, "names", "x", NULL),
    morvane:::taxdump_part(y, "taxonomy", "x", NULL))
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
  f <- file.path(path, name)
  if (is.raw(v)) writeBin(v, f) else writeBin(as.integer(v), f, size = 4L, endian = "little")
  hash <- digest::digest(file = f, algo = "xxhash64")
  edit_manifest(path, function(lines) {
    at <- startsWith(lines, paste0("file ", name, " "))
    parts <- strsplit(lines[at], " ")[[1]]
    lines[at] <- paste("file", name, parts[3], length(v), hash)
    lines
  })
}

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
  expect_false(file.exists(file.path(path, "taxonomy.id_table")))
  forge_file(path, "taxonomy.tax_id", rev(tree$tax_id))
  expect_error(taxon_lineage(open_taxdump(path), tree$tax_id[5]),
    "`x` is a taxdump whose store .*taxonomy files do not fit together.*Save it again")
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
    expect_error(use_store(copy), "Save it again with save_taxdump()", info = name)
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
      f <- file.path(p, "names.pool")
      writeBin(readBin(f, "raw", file.size(f))[1:100], f)
    }, "'names.pool' has changed size"),
    missing = list(function(p) unlink(file.path(p, "taxonomy.depth")),
      "'taxonomy.depth' is missing"),
    manifest_missing = list(function(p) unlink(file.path(p, "manifest")), "has no manifest"),
    swapped = list(function(p) {
      q <- local_store(other)
      expect_identical(file.size(file.path(q, "names.pool")), file.size(file.path(p, "names.pool")))
      file.copy(file.path(q, "names.pool"), p, overwrite = TRUE)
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
    older_format = list(function(p) edit_manifest(p, function(l) sub("^format 2$", "format 1", l)),
      "format 1 of the store, and this version of morvane reads format 2"),
    newer_format = list(function(p) edit_manifest(p, function(l) sub("^format 2$", "format 3", l),
      reseal = FALSE), "format 3 of the store"),
    # Bytes forged with their hashes recorded: the routines' own checks.
    offsets_outside_pool = list(function(p) {
      forge_file(p, "names.offset", c(0L, 1e6L, rep(0L, 28L)))
    }, "name index is damaged: `offset` holds offsets outside the name pool"),
    pool_without_nul = list(function(p) {
      f <- file.path(p, "names.pool")
      forge_file(p, "names.pool", c(readBin(f, "raw", file.size(f)), charToRaw("x")))
    }, "the name pool does not end in NUL"),
    sci_outside_pool = list(function(p) {
      forge_file(p, "names.sci_table", c(rep(NA, 561L), 5000L))
    }, "table of scientific names is damaged"),
    parent_rows_outside = list(function(p) {
      forge_file(p, "taxonomy.parent_row", rep(25L, 19L))
    }, "taxonomy files do not fit together"),
    parent_rows_in_a_cycle = list(function(p) {
      f <- file.path(p, "taxonomy.parent_row")
      rows <- readBin(f, "integer", 19L, endian = "little")
      leaf <- which(!seq_len(19L) %in% rows)[1L]
      rows[rows[leaf]] <- leaf
      forge_file(p, "taxonomy.parent_row", rows)
    }, "taxonomy files do not form a tree"),
    positions_repeated = list(function(p) {
      f <- file.path(p, "taxonomy.position")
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
    expect_error(use_store(path), cases[[case]][[2]], info = case)
    expect_error(use_store(path), "Save it again with save_taxdump()", info = case)
  }
})

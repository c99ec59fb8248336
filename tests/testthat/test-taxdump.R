# Whole taxdumps: folders and archives, merged and deleted tax ids.

# What a taxdump holds, apart from where it came from, in a comparable form.
taxdump_content <- function(td) {
  list(taxonomy = sealed_fields(td$taxonomy),
    found = if (!is.null(td$names)) find_taxa(td$names, c("escherichia coli", "all",
      "B\u00e4ckerhefe", "nothing")),
    merged = td$merged, deleted = td$deleted)
}

test_that("a dump folder and its archives read to the same taxdump", {
  dir <- local_dump_dir()
  td <- read_taxdump(dir)
  expect_s3_class(td, "morvane_taxdump")
  expect_identical(names(td),
    c("taxonomy", "names", "merged", "deleted", "source", "release"))
  expect_identical(sealed_fields(td$taxonomy), sealed_fields(read_taxonomy(sample_file("nodes.dmp"))))
  index <- name_index(sample_file("names.dmp"))
  q <- c("escherichia coli", "all", "B\u00e4ckerhefe", "nothing")
  expect_identical(find_taxa(td$names, q), find_taxa(index, q))
  # The chain 100 -> 12 -> 562 ends at its current tax id.
  expect_identical(td$merged, data.frame(old_tax_id = c(12L, 100L, 200L),
    new_tax_id = c(562L, 562L, 9606L)))
  expect_identical(td$deleted, fixture_deleted)
  expect_identical(td$source, normalizePath(dir))

  want <- taxdump_content(td)
  archives <- list(
    tar.gz = local_archive(dir, "tar.gz"),
    tar.bz2 = local_archive(dir, "tar.bz2"),
    tar = local_archive(dir, "tar"),
    zip = local_archive(dir, "zip"),
    tar.gz_in_folder = local_archive(dir, "tar.gz", folder = "taxdump"),
    zip_in_folder = local_archive(dir, "zip", folder = "new_taxdump/2024"))
  # Content decides, not the name; quotes and blanks in the path, and a
  # folder with a non-ASCII name in the archive, are taken as they are.
  odd <- withr::local_tempfile()
  dir.create(file.path(odd, "it's a folder"), recursive = TRUE)
  unnamed <- file.path(odd, "it's a folder", "taxdump")
  file.copy(archives$tar.gz, unnamed)
  archives$unnamed <- unnamed
  archives$non_ascii_folder <- local_archive(dir, "tar.gz", folder = "d\u00fcmp")
  for (kind in names(archives)) {
    got <- read_taxdump(archives[[kind]])
    expect_identical(taxdump_content(got), want, info = kind)
    expect_identical(got$source, normalizePath(archives[[kind]]), info = kind)
    # The index names the archive, not the temporary copy it was read from.
    expect_output(print(got$names), paste0(got$source, ": names.dmp"), fixed = TRUE,
      info = kind)
  }
  # R's own tar reader, where there is no system tar.
  withr::with_envvar(c(TAR = "internal"), {
    for (kind in c("tar.gz", "tar", "tar.gz_in_folder")) {
      expect_identical(taxdump_content(read_taxdump(archives[[kind]])), want,
        info = paste("internal", kind))
    }
  })
  expect_identical(package_temp_files(), character(0))
})

test_that("a table in several folders of an archive is read from the topmost", {
  stage <- withr::local_tempfile()
  dir.create(file.path(stage, "a"), recursive = TRUE)
  file.copy(sample_file("nodes.dmp"), stage)
  # An older nodes.dmp without its last taxon, listed first in the archive.
  writeLines(utils::head(readLines(sample_file("nodes.dmp")), -1L),
    file.path(stage, "a", "nodes.dmp"))
  archive <- withr::local_tempfile(fileext = ".tar.gz")
  withr::with_dir(stage, utils::tar(archive, c("a/nodes.dmp", "nodes.dmp"),
    compression = "gzip", tar = "internal"))
  want <- sealed_fields(read_taxonomy(sample_file("nodes.dmp")))
  expect_identical(sealed_fields(read_taxdump(archive)$taxonomy), want)
  withr::with_envvar(c(TAR = "internal"),
    expect_identical(sealed_fields(read_taxdump(archive)$taxonomy), want))
})

test_that("names and the optional tables can be left out", {
  dir <- local_dump_dir(merged = FALSE, deleted = FALSE)
  td <- read_taxdump(local_archive(dir, "tar.gz"), read_names = FALSE)
  expect_null(td$names)
  expect_identical(td$merged, data.frame(old_tax_id = integer(0), new_tax_id = integer(0)))
  expect_identical(td$deleted, integer(0))
  expect_null(read_taxdump(local_dump_dir(only = "nodes.dmp"))$names)
  # skip_classes reaches the name index.
  td <- read_taxdump(local_dump_dir(), skip_classes = "synonym")
  expect_identical(find_taxa(td$names, "Bacillus coli")$tax_id, NA_integer_)
  expect_identical(find_taxa(td$names, "E. coli")$tax_id, 562L)
  # Compressed tables in a folder are read like any other.
  gz <- local_dump_dir(only = character(0))
  file.copy(local_compressed(sample_file("nodes.dmp"), "gzip"), file.path(gz, "nodes.dmp"))
  expect_identical(sealed_fields(read_taxdump(gz)$taxonomy),
    sealed_fields(read_taxonomy(sample_file("nodes.dmp"))))
})

test_that("a taxdump prints what it holds", {
  dir <- local_dump_dir()
  out <- capture.output(print(read_taxdump(dir)))
  expect_match(out[1], normalizePath(dir), fixed = TRUE)
  expect_match(out, "nodes: +19 ", all = FALSE)
  expect_match(out, "names: +31 names", all = FALSE)
  expect_match(out, "merged: +3 tax ids", all = FALSE)
  expect_match(out, "deleted: +2 tax ids", all = FALSE)
  expect_match(capture.output(print(read_taxdump(dir, read_names = FALSE))), "names: +none",
    all = FALSE)
})

test_that("taxon_current() gives the tax id that is current, or NA", {
  td <- read_taxdump(local_dump_dir())
  cases <- data.frame(
    given = c(562L, 12L, 100L, 200L, 7L, 999L, NA, 1L),
    want = c(562L, 562L, 562L, 9606L, NA, NA, NA, 1L))
  expect_identical(taxon_current(td, cases$given), cases$want)
  expect_identical(taxon_current(td, as.double(cases$given)), cases$want)
  expect_identical(taxon_current(td, integer(0)), integer(0))
  expect_identical(taxon_current(td, NA), NA_integer_)
  # A taxonomy has no merged tax ids: only its own tax ids are current.
  expect_identical(taxon_current(td$taxonomy, cases$given),
    ifelse(cases$given %in% c(562L, 1L), cases$given, NA))
  # A merged tax id whose replacement is not a node is not current.
  dir <- local_dump_dir(merged = FALSE)
  cat(dmp_lines(5L, 4L), sep = "", file = file.path(dir, "merged.dmp"))
  expect_identical(taxon_current(read_taxdump(dir), 5L), NA_integer_)
  # Edited objects: no merged table reads as none, a damaged one is refused.
  edited <- td
  edited$merged <- NULL
  expect_identical(taxon_current(edited, c(12L, 562L)), c(NA, 562L))
  edited$merged <- data.frame(old_tax_id = "12", new_tax_id = "562")
  expect_error(taxon_current(edited, 12L), "`x` is not an intact taxdump",
    class = "morvane_error_argument")
  expect_error(print(edited), "`x` is not an intact taxdump", class = "morvane_error_argument")
  expect_error(morvane:::resolve_tax_ids(edited, 12L), "`x` is not an intact taxdump",
    class = "morvane_error_argument")
  expect_error(taxon_current(td, "x"), "`tax_ids` must", class = "morvane_error_argument")
  expect_error(taxon_current(td, 1.5), "`tax_ids` must hold whole numbers",
    class = "morvane_error_argument")
  expect_error(taxon_current(list(), 1L), "`x` must be a taxonomy",
    class = "morvane_error_argument")
})

test_that("a merged entry for a live node is dropped at read time, and taxon_current() says why", {
  dir <- local_dump_dir()
  cat(dmp_lines(c(562L, 543L), c(561L, 1L)), sep = "", file = file.path(dir, "merged.dmp"),
    append = TRUE)
  expect_warning(td <- read_taxdump(dir),
    "merges 2 tax ids that are nodes of nodes.dmp; they are taken as current: 562 -> 561, 543 -> 1")
  ids <- c(562L, 12L, 7L, 999L, NA)
  # Every function answers 562 for itself.
  expect_identical(taxon_current(td, 562L), 562L)
  expect_identical(taxon_rank(td, 562L), "species")
  expect_identical(taxon_names(td, 562L), "Escherichia coli")
  expect_identical(taxon_lineage(td, 562L, as_names = FALSE)[[1]][length(taxon_lineage(td, 562L, as_names = FALSE)[[1]])], 562L)
  expect_identical(taxon_current(td, ids, status = TRUE), data.frame(tax_id = ids,
    current = c(562L, 562L, NA, NA, NA),
    status = c("current", "merged", "deleted", "unknown", "unknown")))
  expect_identical(taxon_current(td$taxonomy, c(562L, 12L), status = TRUE)$status,
    c("current", "unknown"))
  expect_error(taxon_current(td, 1L, status = NA), "`status` must be TRUE or FALSE",
    class = "morvane_error_argument")
})

test_that("merged tax ids are answered for their replacement, with one warning", {
  td <- read_taxdump(local_dump_dir())
  expect_identical(morvane:::resolve_tax_ids(td$taxonomy, c(12L, 562L)), c(12L, 562L))
  expect_warning(ids <- morvane:::resolve_tax_ids(td, c(12L, 562L, 100L, 12L, NA)),
    "`tax_ids` holds 3 merged tax ids.*12 -> 562, 100 -> 562")
  expect_identical(ids, c(562L, 562L, 562L, 562L, NA))
  expect_silent(morvane:::resolve_tax_ids(td, c(1L, 562L)))
})

test_that("bad paths and damaged archives are errors that name the argument", {
  dir <- local_dump_dir()
  no_nodes <- local_dump_dir(only = c("names.dmp", "merged.dmp"))
  bad_merged <- local_dump_dir(merged = FALSE)
  cat("12\t|\tx\t|\n", file = file.path(bad_merged, "merged.dmp"))
  cycle <- local_dump_dir(merged = FALSE)
  cat(dmp_lines(c(5L, 6L), c(6L, 5L)), sep = "", file = file.path(cycle, "merged.dmp"))
  bad_deleted <- local_dump_dir(deleted = FALSE)
  cat("7\t|\n\t|\n", file = file.path(bad_deleted, "delnodes.dmp"))
  dup_nodes <- local_dump_dir()
  cat(readLines(sample_file("nodes.dmp"))[2], "\n", file = file.path(dup_nodes, "nodes.dmp"),
    append = TRUE)
  tgz <- local_archive(dir, "tar.gz")
  zip <- local_archive(dir, "zip")
  dup_nodes_tgz <- local_archive(dup_nodes, "tar.gz")
  # A zip whose nodes.dmp data is damaged: every byte of its compressed
  # data flipped (the directory at the end still reads).
  damaged_zip <- withr::local_tempfile(fileext = ".zip")
  bytes <- readBin(zip, "raw", file.size(zip))
  at <- grepRaw("nodes.dmp", bytes, fixed = TRUE)[1] + 9L + 40L
  bytes[at:(at + 100L)] <- xor(bytes[at:(at + 100L)], as.raw(0xff))
  writeBin(bytes, damaged_zip)
  empty <- withr::local_tempfile()
  dir.create(empty)

  cases <- list(
    list(path = 1, error = "`path` must be a single path of a dump folder or archive"),
    list(path = c(dir, dir), error = "`path` must be a single path"),
    list(path = NA_character_, error = "`path` must be a single path"),
    list(path = file.path(empty, "nope"), error = "`path` names nothing that exists"),
    list(path = empty, error = "`path` is a folder without nodes.dmp"),
    list(path = sample_file("nodes.dmp"),
      error = "`path` is neither a dump folder nor an archive of one: '.*' is a file"),
    list(path = local_compressed(sample_file("nodes.dmp"), "gzip"),
      error = "`path` is neither .* is a gzip-compressed file"),
    list(path = local_bytes(c(0x28, 0xb5, 0x2f, 0xfd)), error = "`path` is neither .* zstd"),
    list(path = local_archive(no_nodes, "tar.gz"), error = "`path` is an archive without nodes.dmp"),
    list(path = local_archive(no_nodes, "zip"), error = "`path` is an archive without nodes.dmp"),
    list(path = local_truncated(tgz), error = "`path` is a truncated or corrupt gzip tar archive"),
    list(path = local_truncated(local_archive(dir, "tar")),
      error = "`path` is a truncated or corrupt tar archive"),
    list(path = local_truncated(zip), error = "`path` is a truncated or corrupt zip archive"),
    list(path = damaged_zip, error = "`path` is a truncated or corrupt zip archive"),
    list(path = bad_merged, error = "`path` holds a merged.dmp with lines that are not two tax ids: line 1"),
    list(path = cycle, error = "`path` holds a merged.dmp whose merges form a cycle"),
    list(path = bad_deleted, error = "`path` holds a delnodes.dmp with lines that are not a tax id: line 2"),
    list(path = dup_nodes, error = "`path` holds a nodes.dmp that has duplicated tax ids: 131567"),
    list(path = dup_nodes_tgz, error = "`path` holds a nodes.dmp that has duplicated tax ids: 131567"),
    list(path = local_truncated(dup_nodes_tgz, 0.7),
      error = "`path` is a truncated or corrupt gzip tar archive"),
    list(path = dir, read_names = NA, error = "`read_names` must be TRUE or FALSE"),
    list(path = dir, skip_classes = 1, error = "`skip_classes` must be a character vector")
  )
  for (case in cases) {
    args <- case[setdiff(names(case), "error")]
    expect_error(do.call(read_taxdump, args), case$error, info = deparse(args),
      class = "morvane_error")
  }
  # The system's tar and R's own reader alike.
  withr::with_envvar(c(TAR = "internal"), {
    expect_error(read_taxdump(local_truncated(tgz)),
      "`path` is a truncated or corrupt gzip tar archive", class = "morvane_error_archive")
  })
  expect_identical(package_temp_files(), character(0))
})

test_that("the demo reads the sample as a taxdump and draws the taxa's tree", {
  png_file <- withr::local_tempfile(fileext = ".png")
  out <- capture.output(demo <- morvane_demo(png_file))
  expect_s3_class(demo$taxdump, "morvane_taxdump")
  expect_identical(demo$taxdump$merged,
    data.frame(old_tax_id = c(12L, 100L, 200L), new_tax_id = c(562L, 562L, 9606L)))
  expect_match(out, "root > cellular organisms > Bacteria > .* > Escherichia coli",
    all = FALSE)
  expect_identical(demo$lca, c(all = 131567L, Bacteria = 543L, Eukaryota = 2759L))
  expect_identical(demo$ranks$tax_id, c(562L, 28901L, 9606L, 9604L, 4932L))
  if (requireNamespace("ape", quietly = TRUE)) {
    expect_s3_class(demo$subtree, "phylo")
    expect_setequal(demo$subtree$tip.label, taxon_names(demo$taxdump$names, demo$ranks$tax_id))
  }
  expect_identical(package_temp_files(), character(0))
  expect_false(any(grepl("^morvane-demo-", list.files(tempdir()))))
})

test_that("a taxdump read from files knows their path as its release, a date only by name", {
  dir <- local_dump_dir()
  tgz <- local_archive(dir, "tar.gz")
  named <- withr::local_tempfile()
  dir.create(named)
  # The name of one of NCBI's dated archives, or the cache's, says the date;
  # nothing else does, a date that does not exist included.
  cases <- list(
    list(path = dir, date = NA_character_, archive = FALSE),
    list(path = tgz, date = NA_character_, archive = TRUE),
    list(path = file.path(named, "taxdmp_2024-03-01.zip"), from = local_archive(dir, "zip"),
      date = "2024-03-01", archive = TRUE),
    list(path = file.path(named, "taxdump-2023-12-01.tar.gz"), from = tgz, date = "2023-12-01",
      archive = TRUE),
    list(path = file.path(named, "taxdmp_2024-02-30.zip"), from = local_archive(dir, "zip"),
      date = NA_character_, archive = TRUE),
    list(path = file.path(named, "taxdmp_2024-03-01.zip.old"), from = tgz, date = NA_character_,
      archive = TRUE))
  for (case in cases) {
    if (!is.null(case$from)) file.copy(case$from, case$path)
    x <- read_taxdump(case$path)
    full <- normalizePath(case$path)
    expect_identical(unclass(x$release), list(date = case$date, source = full,
      downloaded = .POSIXct(NA_real_, tz = "UTC"), md5 = NA_character_, verified = FALSE,
      archive = if (case$archive) full else NA_character_), info = case$path)
    shown <- capture.output(print(x))
    expect_identical(shown[length(shown)], paste0("  release: ",
      if (is.na(case$date)) "date not recorded" else case$date,
      ", no download record, no checksum"), info = case$path)
  }
  expect_identical(format(x$release), paste0("date not recorded, read from ", full,
    ", no download record, no checksum"))

  # A lineage table's path, as read_lineages() reads it; a data frame says so.
  table <- withr::local_tempfile(fileext = ".tsv")
  writeLines(c("g1\td__Bacteria;p__Firmicutes", "g2\td__Archaea"), table)
  built <- read_lineages(table)
  expect_identical(built$release$source, normalizePath(table))
  expect_identical(built$release$date, NA_character_)
  expect_identical(read_lineages(data.frame(key = "g1", lineage = "d__Bacteria"))$release$source,
    "a data frame")
})

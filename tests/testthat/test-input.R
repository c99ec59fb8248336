# Compressed tables, archives given as a table, and pipes.

skip_if_not_installed("withr")

read_all_three <- function(names_file, nodes_file) {
  index <- name_index(names_file)
  list(
    dmp = read_dmp(names_file, c("integer", "character", "skip", "character")),
    found = find_taxa(index, c("escherichia coli", "B\u00e4ckerhefe", "human", "nothing")),
    sci = taxon_names(index, c(1L, 562L, 4932L)),
    taxonomy = sealed_fields(read_taxonomy(nodes_file))
  )
}

test_that("gzip, bzip2 and xz tables read as the plain ones do", {
  plain <- read_all_three(sample_file("names.dmp"), sample_file("nodes.dmp"))
  for (kind in c("gzip", "bzip2", "xz")) {
    got <- read_all_three(local_compressed(sample_file("names.dmp"), kind),
      local_compressed(sample_file("nodes.dmp"), kind))
    expect_identical(got, plain, info = kind)
  }
  # The signature decides, not the name: a plain file named .gz is plain.
  named_gz <- withr::local_tempfile(fileext = ".gz")
  file.copy(sample_file("nodes.dmp"), named_gz)
  expect_identical(sealed_fields(read_taxonomy(named_gz)), plain$taxonomy)
  # Text that starts as a bzip2 signature does is still text.
  bzh <- withr::local_tempfile()
  writeLines("BZh9 ape\t|\tx\t|", bzh)
  expect_identical(read_dmp(bzh, c(2, 2))$V1, "BZh9 ape")
  expect_identical(package_temp_files(), character(0))
})

test_that("archives, zstd and damaged files are refused with what they are", {
  dir <- local_dump_dir()
  cases <- list(
    list(file = local_archive(dir, "tar.gz"), error = "is a gzip-compressed tar archive"),
    list(file = local_archive(dir, "tar"), error = "is a tar archive"),
    list(file = local_archive(dir, "zip"), error = "is a zip archive"),
    list(file = local_bytes(c(0x28, 0xb5, 0x2f, 0xfd, 0x04)), error = "is zstd-compressed"),
    list(file = local_truncated(local_compressed(sample_file("names.dmp"), "gzip")),
      error = "is a truncated or corrupt gzip file"),
    list(file = local_truncated(local_compressed(sample_file("names.dmp"), "bzip2")),
      error = "is a truncated or corrupt bzip2 file"),
    list(file = local_truncated(local_compressed(sample_file("names.dmp"), "xz")),
      error = "is a truncated or corrupt xz file"),
    list(file = local_compressed(local_compressed(sample_file("names.dmp"), "gzip"), "xz"),
      error = "is compressed twice")
  )
  readers <- list(
    read_dmp = function(f) read_dmp(f, c(1, 2)),
    name_index = function(f) name_index(f),
    read_taxonomy = function(f) read_taxonomy(f))
  for (case in cases) {
    for (r in names(readers)) {
      err <- expect_error(readers[[r]](case$file), class = "morvane_error_input",
        info = paste(r, case$error))
      expect_match(conditionMessage(err), paste0("^`file` ", case$error),
        info = paste(r, case$file))
      expect_match(conditionMessage(err), basename(case$file), fixed = TRUE)
    }
  }
  expect_error(read_dmp(cases[[1]]$file, 1), "read_taxdump()", fixed = TRUE,
    class = "morvane_error_input")
  expect_identical(package_temp_files(), character(0))
})

test_that("without the system's gzip, the gzip trailer catches a truncated file", {
  fail <- function(msg) stop(msg, call. = FALSE)
  good <- local_compressed(sample_file("names.dmp"), "gzip")
  out <- withr::local_tempfile()
  morvane:::input_decompress(good, "gzip", out, fail, program = "")
  expect_identical(readBin(out, "raw", 1e5),
    readBin(sample_file("names.dmp"), "raw", 1e5))
  expect_error(morvane:::input_decompress(local_truncated(good, 0.9), "gzip", out, fail,
    program = ""), "decompressed length differs")
  # Streams one after another, as gzip and bgzip write them, read whole;
  # the last one cut short is still caught.
  two <- withr::local_tempfile(fileext = ".gz")
  writeBin(c(readBin(good, "raw", 1e5), readBin(local_compressed(sample_file("nodes.dmp"),
    "gzip"), "raw", 1e5)), two)
  morvane:::input_decompress(two, "gzip", out, fail, program = "")
  expect_identical(readBin(out, "raw", 1e5), c(readBin(sample_file("names.dmp"), "raw", 1e5),
    readBin(sample_file("nodes.dmp"), "raw", 1e5)))
  for (keep in c(0.95, 0.99)) {
    expect_error(morvane:::input_decompress(local_truncated(two, keep), "gzip", out, fail,
      program = ""), "decompressed length differs|invalid or incomplete", info = keep)
  }
})

test_that("relative names that look like options are files, never options or stdin", {
  skip_on_os("windows")
  dir <- withr::local_tempfile()
  dir.create(dir)
  file.copy(local_compressed(sample_file("names.dmp"), "gzip"), file.path(dir, "-"))
  file.copy(local_compressed(sample_file("nodes.dmp"), "gzip"), file.path(dir, "-V"))
  file.copy(local_archive(local_dump_dir(), "tar.gz"), file.path(dir, "--help"))
  want <- c(names = length(name_index(sample_file("names.dmp"))$tax_id),
    nodes = length(read_taxonomy(sample_file("nodes.dmp"))$tax_id))
  read <- paste("list(ok = TRUE, names = length(name_index('-')$tax_id),",
    "nodes = length(read_taxonomy('-V')$tax_id),",
    "archive = length(read_taxdump('--help')$taxonomy$tax_id))")
  # A child whose standard input stays open: a read of it would wait until
  # the timeout.
  for (env in list(character(0), c(TAR = "internal"))) {
    got <- read_in_child("-", env, timeout = 60, setup = sprintf("setwd(%s)", deparse(dir)),
      read = read)
    expect_true(isTRUE(got$ok), info = got$error)
    expect_identical(c(got$names, got$nodes, got$archive), unname(want[c(1, 2, 2)]))
  }
})

test_that("without the system's bzip2 and xz, a truncated stream is an error", {
  fail <- function(msg) stop(msg, call. = FALSE)
  out <- withr::local_tempfile()
  want <- readBin(sample_file("names.dmp"), "raw", 1e5)
  cases <- list(bzip2 = "end of a bzip2 stream", xz = "footer of an xz stream|lzma decoding")
  for (kind in names(cases)) {
    good <- local_compressed(sample_file("names.dmp"), kind)
    morvane:::input_decompress(good, kind, out, fail, program = "")
    expect_identical(readBin(out, "raw", 1e5), want, info = kind)
    for (keep in c(0.3, 0.9, 0.99)) {
      expect_error(morvane:::input_decompress(local_truncated(good, keep), kind, out, fail,
        program = ""), cases[[kind]], info = paste(kind, keep))
    }
  }
  # With an empty input stream, and with several streams one after another.
  for (kind in names(cases)) {
    empty <- withr::local_tempfile()
    file.create(empty)
    two <- withr::local_tempfile()
    writeBin(c(readBin(local_compressed(empty, kind), "raw", 100),
      readBin(local_compressed(sample_file("nodes.dmp"), kind), "raw", 1e5)), two)
    expect_no_error(morvane:::input_decompress(local_compressed(empty, kind), kind, out, fail,
      program = ""))
    expect_no_error(morvane:::input_decompress(two, kind, out, fail, program = ""))
  }
})

test_that("a file that changes while it is read is an error", {
  skip_if_not_installed("processx")
  # A writer appends a line every 20 ms from another process while the
  # readers read the file, each read taking far longer than that.
  n <- 600000L
  f <- withr::local_tempfile()
  # Lines that each reader takes for its own table: a node under the root,
  # and a scientific name in the fourth field.
  writeLines(paste0(seq_len(n), "\t|\t1\t|\tno rank\t|\tscientific name\t|"), f)
  writer <- processx::process$new(file.path(R.home("bin"), "Rscript"), c("-e", sprintf(
    "for (i in 1:3000) { cat('%d\\t|\\t1\\t|\\tno rank\\t|\\tscientific name\\t|\\n', file = '%s', append = TRUE); Sys.sleep(0.02) }",
    n + 1L, f)), cleanup = TRUE)
  on.exit(writer$kill(), add = TRUE)
  Sys.sleep(0.5)
  readers <- list(
    read_dmp = function() read_dmp(f, c(1, 2)),
    name_index = function() name_index(f),
    read_taxonomy = function() read_taxonomy(f))
  for (r in names(readers)) {
    changed <- 0L
    for (round in 1:3) {
      err <- tryCatch({
        readers[[r]]()
        NULL
      }, error = conditionMessage)
      if (!is.null(err) && grepl("`file` changed while it was read", err, fixed = TRUE)) {
        changed <- changed + 1L
      }
    }
    expect_gt(changed, 0L, label = r)
  }
})

test_that("a FIFO is read once, into a copy, by every reader", {
  plain <- read_all_three(sample_file("names.dmp"), sample_file("nodes.dmp"))
  expect_identical(read_dmp(local_fifo(sample_file("names.dmp")),
    c("integer", "character", "skip", "character")), plain$dmp)
  expect_identical(sealed_fields(read_taxonomy(local_fifo(sample_file("nodes.dmp")))),
    plain$taxonomy)
  index <- name_index(local_fifo(local_compressed(sample_file("names.dmp"), "gzip")))
  expect_identical(taxon_names(index, c(1L, 562L, 4932L)), plain$sci)
  expect_identical(package_temp_files(), character(0))
})

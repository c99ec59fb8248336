# Compressed tables, archives given as a table, and pipes.

read_all_three <- function(names_file, nodes_file) {
  index <- name_index(names_file)
  list(
    dmp = read_dmp(names_file, c("integer", "character", "skip", "character")),
    found = find_taxa(index, c("escherichia coli", "B\u00e4ckerhefe", "human", "nothing")),
    sci = taxon_names(index, c(1L, 562L, 4932L)),
    taxonomy = unclass(read_taxonomy(nodes_file))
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
  expect_identical(unclass(read_taxonomy(named_gz)), plain$taxonomy)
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
      err <- expect_error(readers[[r]](case$file), class = "error",
        info = paste(r, case$error))
      expect_match(conditionMessage(err), paste0("^`file` ", case$error),
        info = paste(r, case$file))
      expect_match(conditionMessage(err), basename(case$file), fixed = TRUE)
    }
  }
  expect_error(read_dmp(cases[[1]]$file, 1), "read_taxdump()", fixed = TRUE)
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
})

test_that("a FIFO is read once, into a copy, by every reader", {
  plain <- read_all_three(sample_file("names.dmp"), sample_file("nodes.dmp"))
  expect_identical(read_dmp(local_fifo(sample_file("names.dmp")),
    c("integer", "character", "skip", "character")), plain$dmp)
  expect_identical(unclass(read_taxonomy(local_fifo(sample_file("nodes.dmp")))),
    plain$taxonomy)
  index <- name_index(local_fifo(local_compressed(sample_file("names.dmp"), "gzip")))
  expect_identical(taxon_names(index, c(1L, 562L, 4932L)), plain$sci)
  expect_identical(package_temp_files(), character(0))
})

# Fixtures for the tests of compressed input and of whole taxdumps, made at
# test time from the sample dumps.

# Merged and deleted tax ids that fit the sample nodes.dmp: 12 was merged
# into 562, 100 into 12 (a chain that ends at 562), 200 into 9606; 7 and 8
# were deleted.
fixture_merged <- data.frame(old_tax_id = c(12L, 100L, 200L),
  new_tax_id = c(562L, 12L, 9606L))
fixture_deleted <- c(7L, 8L)

dmp_lines <- function(...) paste0(paste(..., sep = "\t|\t"), "\t|\n")

# A dump folder: the sample nodes.dmp and names.dmp, with the fixture's
# merged.dmp and delnodes.dmp unless `merged` or `deleted` is FALSE; `only`
# keeps some of the four. Removed with the caller's frame.
local_dump_dir <- function(merged = TRUE, deleted = TRUE,
                           only = c("nodes.dmp", "names.dmp", "merged.dmp", "delnodes.dmp"),
                           env = parent.frame()) {
  dir <- withr::local_tempfile(.local_envir = env)
  dir.create(dir)
  file.copy(sample_file("nodes.dmp"), dir)
  file.copy(sample_file("names.dmp"), dir)
  if (merged) {
    cat(dmp_lines(fixture_merged$old_tax_id, fixture_merged$new_tax_id), sep = "",
      file = file.path(dir, "merged.dmp"))
  }
  if (deleted) cat(dmp_lines(fixture_deleted), sep = "", file = file.path(dir, "delnodes.dmp"))
  unlink(setdiff(list.files(dir, full.names = TRUE), file.path(dir, only)))
  dir
}

# The folder `dir` packed as an archive of `kind` ("tar.gz", "tar.bz2",
# "tar", "zip"), its files at the top or, with `folder`, in a folder of that
# name. The tars are written by R itself; zip needs the zip program.
local_archive <- function(dir, kind, folder = NULL, env = parent.frame()) {
  file <- withr::local_tempfile(fileext = paste0(".", kind), .local_envir = env)
  stage <- withr::local_tempfile()
  dir.create(stage)
  top <- if (is.null(folder)) stage else file.path(stage, folder)
  dir.create(top, showWarnings = FALSE, recursive = TRUE)
  file.copy(list.files(dir, full.names = TRUE), top)
  withr::local_dir(stage)
  members <- list.files(".", recursive = TRUE)
  if (kind == "zip") {
    testthat::skip_if(!nzchar(Sys.which("zip")), "no zip program")
    utils::zip(file, members, flags = "-q")
  } else {
    compression <- switch(kind, tar.gz = "gzip", tar.bz2 = "bzip2", tar = "none")
    utils::tar(file, members, compression = compression, tar = "internal")
  }
  file
}

# `file` compressed with R's connection for `kind` ("gzip", "bzip2", "xz").
local_compressed <- function(file, kind, env = parent.frame()) {
  out <- withr::local_tempfile(fileext = c(gzip = ".gz", bzip2 = ".bz2", xz = ".xz")[[kind]],
    .local_envir = env)
  con <- switch(kind, gzip = gzfile, bzip2 = bzfile, xz = xzfile)(out, "wb")
  writeBin(readBin(file, "raw", file.size(file)), con)
  close(con)
  out
}

# The first `keep` (a fraction) of the bytes of `file`, as a new file.
local_truncated <- function(file, keep = 0.5, env = parent.frame()) {
  out <- withr::local_tempfile(fileext = paste0(".", tools::file_ext(file)),
    .local_envir = env)
  bytes <- readBin(file, "raw", file.size(file))
  writeBin(bytes[seq_len(floor(length(bytes) * keep))], out)
  out
}

# A file of the given bytes followed by a line of text.
local_bytes <- function(bytes, env = parent.frame()) {
  out <- withr::local_tempfile(.local_envir = env)
  writeBin(c(as.raw(bytes), charToRaw("1\t|\t1\t|\tno rank\t|\n")), out)
  out
}

# A FIFO that a background process fills with the bytes of `file`; skips
# where FIFOs cannot be made.
local_fifo <- function(file, env = parent.frame()) {
  testthat::skip_on_os("windows")
  testthat::skip_if(!nzchar(Sys.which("mkfifo")), "no mkfifo")
  path <- withr::local_tempfile(.local_envir = env)
  if (system2("mkfifo", shQuote(path)) != 0L) testthat::skip("mkfifo failed")
  # The writer waits for a reader; timeout ends it if the test never reads.
  writer <- paste0("cat ", shQuote(file), " > ", shQuote(path))
  if (nzchar(Sys.which("timeout"))) writer <- paste("timeout 60 sh -c", shQuote(writer))
  system(writer, wait = FALSE)
  path
}

# The names in the session's temporary folder that the package's own
# temporary files and folders would have.
package_temp_files <- function() {
  list.files(tempdir(), pattern = "^morvane-(input|taxdump)-", all.files = TRUE)
}

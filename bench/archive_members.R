# What does an archive of many members that are not tables cost
# read_taxdump(), against unpacking it and against the floor of reading it?
#
# The archive: 100,000 one-byte members named d/n<i>.dmp (names that a loose
# pattern for the tables would match), then a nodes.dmp of the sample dump;
# as .tar.gz and as a zip (stored members, zip64 end records). Contenders,
# each timed inside a fresh R process, alternating, medians:
#   read_taxdump(tar.gz)           GNU tar (where it is the system's tar)
#   read_taxdump(tar.gz), internal R's own tar reader (TAR=internal)
#   read_taxdump(.zip)             the package's zip reader
#   tar -xzf                       unpacking into a fresh folder, as a user
#                                  would before reading (a process)
#   unzip -qq                      the same for the zip, where unzip is there
#   gzip -dc > /dev/null           decompression alone, the floor of the tar
# With MORVANE_BENCH_BEFORE set to a library that holds another build of
# morvane, the three read_taxdump() calls with it too, in the same rounds.
# Target: each read_taxdump() within a few seconds, and within 3x the
# unpacking alone.
#
# Run: Rscript bench/archive_members.R   (MORVANE_BENCH_SMALL=1 for a quick
# run; MORVANE_BENCH_MEMBERS=n for another count)

# The shared bench code, in bench/lib/ beside this script.
source(file.path(dirname(sub("^--file=", "", grep("^--file=", c(commandArgs(FALSE), "--file=bench/."), value = TRUE)[1])), "lib", "common.R"), chdir = TRUE)
suppressPackageStartupMessages(library(morvane))
# The archive writers of the tests, which write any member byte by byte.
sample_file <- function(name) system.file("extdata", name, package = "morvane")
source(file.path(bench_lib, "..", "..", "tests", "testthat", "helper-archive.R"))

small <- bench_small()
n <- as.integer(Sys.getenv("MORVANE_BENCH_MEMBERS", if (small) "2000" else "100000"))
dir <- tempfile("morvane-bench-members-")
dir.create(dir)
tgz <- many_member_archive(file.path(dir, "many.tar.gz"), n)
zip <- many_member_archive(file.path(dir, "many.zip"), n, zip = TRUE)
cat(sprintf("archive: %s members and nodes.dmp; %.1f MB as tar.gz, %.1f MB as zip\n",
  format(n, big.mark = ","), file.size(tgz) / 1e6, file.size(zip) / 1e6))

elapsed <- function(cmd) bench_time(function() stopifnot(system(cmd) == 0L))[["seconds"]]
read_with <- function(path, tar = NULL) {
  force(path)
  function() {
    if (!is.null(tar)) {
      was <- Sys.getenv("TAR", NA)
      Sys.setenv(TAR = tar)
      on.exit(if (is.na(was)) Sys.unsetenv("TAR") else Sys.setenv(TAR = was))
    }
    bench_fresh(function(a) read_taxdump(a$path), list(path = path), dir = dir)[["seconds"]]
  }
}
unpacked <- file.path(dir, "unpacked")
unpack <- function(cmd) {
  function() {
    unlink(unpacked, recursive = TRUE)
    dir.create(unpacked)
    on.exit(unlink(unpacked, recursive = TRUE))
    elapsed(cmd)
  }
}
contenders <- list(
  read_internal = read_with(tgz, "internal"),
  read_zip = read_with(zip),
  tar_xzf = unpack(sprintf("tar -xzf %s -C %s", shQuote(tgz), shQuote(unpacked))),
  gzip_alone = function() elapsed(sprintf("gzip -dc %s > /dev/null", shQuote(tgz))))
if (morvane:::taxdump_tar()$gnu) contenders$read_gnu <- read_with(tgz)
if (nzchar(Sys.which("unzip"))) {
  contenders$unzip <- unpack(sprintf("unzip -qq %s -d %s", shQuote(zip), shQuote(unpacked)))
}
compared <- intersect(c("read_gnu", "read_internal", "read_zip"), names(contenders))
before <- Sys.getenv("MORVANE_BENCH_BEFORE")
contenders <- bench_before(contenders, compared, before)

rounds <- if (small) 2L else 3L
times <- bench_rounds(contenders, rounds)
med <- vapply(times, stats::median, 0)
labels <- c(read_gnu = "read_taxdump(tar.gz), GNU tar",
  read_internal = "read_taxdump(tar.gz), TAR=internal", read_zip = "read_taxdump(.zip)",
  tar_xzf = "tar -xzf", unzip = "unzip -qq", gzip_alone = "gzip -dc > /dev/null")
floor_of <- c(read_gnu = "tar_xzf", read_internal = "tar_xzf", read_zip = "unzip")
cat("\nFresh process each, median of", rounds, "rounds:\n")
for (k in intersect(names(labels), names(med))) {
  vs <- floor_of[k]
  cat(sprintf("  %-36s %8.3f s%s\n", labels[[k]], med[[k]],
    if (!is.na(vs) && vs %in% names(med)) sprintf("  %5.2fx %s", med[[k]] / med[[vs]],
      labels[[vs]]) else ""))
}
if (nzchar(before)) {
  cat("\nNow against the library of MORVANE_BENCH_BEFORE, the same rounds (median of",
    "each round's ratio):\n")
  for (k in compared) {
    ratio <- times[[k]] / times[[paste0(k, "_before")]]
    cat(sprintf("  %-36s now %7.3f s, before %8.3f s: %6.3fx\n", labels[[k]], med[[k]],
      med[[paste0(k, "_before")]], stats::median(ratio)))
  }
}
unlink(dir, recursive = TRUE)

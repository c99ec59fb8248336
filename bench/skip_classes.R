# What does the check of `skip_classes` against the classes of names.dmp
# cost read_taxdump()? The check reads the class field of the file's first
# MiB and, only for a class not found there (a misspelt one, say), of the
# whole file.
#
# The dump is the full-scale one of write_full_taxdump() (bench/lib/build.R),
# read from its folder. Contenders, each timed inside a fresh R process,
# alternating, six rounds, medians:
#   read_taxdump()                         no classes left out: no check
#   read_taxdump(skip_classes = "authority")   a class of the file's first
#                                          MiB: the head is read
#   read_taxdump(skip_classes = "Authority")   a class the file lacks: the
#                                          whole class field is read, and
#                                          the warning given
#   class field alone                      the column reader's read of the
#                                          fourth field of names.dmp and
#                                          unique(): the floor of any check
#                                          that looks at every line
#   ..., before                            with MORVANE_BENCH_BEFORE set to a
#                                          library that holds the build
#                                          before the check: the three calls
#                                          of read_taxdump() with it, in the
#                                          same rounds, and the ratio of
#                                          each pair
#
# Run: Rscript bench/skip_classes.R   (MORVANE_BENCH_SMALL=1 for a quick run)

# The shared bench code, in bench/lib/ beside this script.
source(file.path(dirname(sub("^--file=", "", grep("^--file=", c(commandArgs(FALSE), "--file=bench/."), value = TRUE)[1])), "lib", "common.R"), chdir = TRUE)
suppressPackageStartupMessages(library(morvane))

small <- bench_small()
b <- bench_taxdump_dir("skip-classes")
src <- b$src
cat(sprintf("names.dmp: %s lines, %.0f MB\n", format(b$built$names, big.mark = ","),
  file.size(file.path(src, "names.dmp")) / 1e6))

read_with <- function(skip) {
  force(skip)
  function() {
    bench_fresh(function(a) suppressWarnings(read_taxdump(a$path, skip_classes = a$skip)),
      list(path = src, skip = skip), dir = b$dir)[["seconds"]]
  }
}
contenders <- list(
  none = read_with(NULL),
  authority = read_with("authority"),
  misspelt = read_with("Authority"),
  class_field = function() {
    bench_fresh(function(a) unique(morvane:::native_dmp_read(a$path, c(0L, 0L, 0L, 2L))[[1L]]),
      list(path = file.path(src, "names.dmp")), dir = b$dir)[["seconds"]]
  })
labels <- c(none = "read_taxdump()", authority = "skip_classes = \"authority\"",
  misspelt = "skip_classes = \"Authority\"", class_field = "class field alone")
compared <- c("none", "authority", "misspelt")

# The same calls with the library of MORVANE_BENCH_BEFORE, in the same rounds.
before <- Sys.getenv("MORVANE_BENCH_BEFORE")
contenders <- bench_before(contenders, compared, before)

rounds <- if (small) 2L else 6L
times <- bench_rounds(contenders, rounds)
med <- vapply(times, stats::median, 0)
cat("\nFresh process each, median of", rounds, "rounds:\n")
for (k in names(labels)) {
  cat(sprintf("  %-30s %7.3f s  %5.2fx read_taxdump()\n", labels[[k]], med[[k]],
    med[[k]] / med[["none"]]))
}
if (nzchar(before)) {
  cat("\nAgainst the library of MORVANE_BENCH_BEFORE, the same rounds (median of",
    "each round's ratio):\n")
  for (k in compared) {
    ratio <- times[[k]] / times[[paste0(k, "_before")]]
    cat(sprintf("  %-30s now %7.3f s, before %7.3f s: %5.2fx\n", labels[[k]], med[[k]],
      med[[paste0(k, "_before")]], stats::median(ratio)))
  }
}
unlink(b$dir, recursive = TRUE)

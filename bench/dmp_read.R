# How fast does morvane read names.dmp at NCBI's full size, and how does its
# time grow with the file, against data.table::fread and against the floor of
# reading the bytes?
#
# Data: the names.dmp of write_full_taxdump() (bench/lib/build.R), about 4
# million lines with synonyms, authorities, common names and type material,
# built in a temporary folder, and its first 1,000,000 and 2,670,456 lines
# (the size of write_real_names_dmp()'s file). In small mode
# (MORVANE_BENCH_SMALL=1) the small taxdump, two rounds.
#
# Every contender is timed on its first call in a fresh R process: R's global
# string cache and its collector's heap sizes make later calls cheaper. The
# contenders read the same four fields:
#   morvane    morvane:::native_dmp_read(f, c(1L, 2L, 2L, 2L))
#   fread_1    data.table::fread(f, sep = "\t", select = c(1, 3, 5, 7), nThread = 1)
#   fread_all  the same on data.table's default threads (full size only)
#   readBin    readBin() of the whole file (full size only)
#   scan       morvane:::native_dmp_read(f, integer()): both line passes, no column
#   wc         wc -l
# Rounds are interleaved (every contender once per round, sizes in turn), so
# that the load of a shared machine falls on all of them alike; the ratios
# are of medians, and in brackets the median of the per-round ratios.
#
# Run: Rscript bench/dmp_read.R [rounds]   (default 5)

# The shared bench code, in bench/lib/ beside this script.
source(file.path(dirname(sub("^--file=", "", grep("^--file=", c(commandArgs(FALSE), "--file=bench/."), value = TRUE)[1])), "lib", "common.R"), chdir = TRUE)

small <- bench_small()
args <- commandArgs(trailingOnly = TRUE)
rounds <- if (length(args)) as.integer(args[1]) else if (small) 2L else 5L

dir <- tempfile("dmp_read_bench")
dir.create(dir)
on.exit(unlink(dir, recursive = TRUE), add = TRUE)
write_full_taxdump(dir, small = small)
full <- file.path(dir, "names.dmp")
lines <- readLines(full)
n_full <- length(lines)
sizes <- if (small) c(n_full %/% 4L, n_full %/% 2L) else c(1000000L, 2670456L)
sizes <- sizes[sizes < n_full]
files <- c(vapply(sizes, function(n) {
  f <- file.path(dir, sprintf("names-%d.dmp", n))
  writeLines(lines[seq_len(n)], f, useBytes = TRUE)
  f
}, ""), full)
sizes <- c(sizes, n_full)
rm(lines)
invisible(gc())
cat(sprintf("names.dmp: %d lines, %.1f MiB; also its first %s lines\n", n_full,
  file.size(full) / 2^20, paste(format(sizes[-length(sizes)], big.mark = ","), collapse = " and ")))

# Each contender: the packages its child attaches, and its one call. The
# child reports bench_time()'s elapsed and CPU seconds (user + system, all
# threads and children), collector seconds, the rise of resident memory above
# its level before the call (VmHWM) and the R memory the result keeps.
fread_1 <- function(a) {
  data.table::fread(a$f, sep = "\t", header = FALSE, quote = "", select = c(1, 3, 5, 7),
    nThread = 1)
}
fread_all <- function(a) {
  data.table::fread(a$f, sep = "\t", header = FALSE, quote = "", select = c(1, 3, 5, 7))
}
contenders <- list(
  morvane = list("morvane", function(a) morvane:::native_dmp_read(a$f, c(1L, 2L, 2L, 2L))),
  fread_1 = list("data.table", fread_1),
  fread_all = list("data.table", fread_all),
  readBin = list(character(), function(a) readBin(a$f, "raw", file.size(a$f))),
  scan = list("morvane", function(a) morvane:::native_dmp_read(a$f, integer())),
  wc = list(character(), function(a) system2("wc", c("-l", shQuote(a$f)), stdout = TRUE))
)
at_every_size <- c("morvane", "fread_1")

runs <- list()
for (r in seq_len(rounds)) {
  for (k in seq_along(files)) {
    for (n in names(contenders)) {
      if (k < length(files) && !(n %in% at_every_size)) next
      v <- bench_fresh(contenders[[n]][[2]], args = list(f = files[[k]]),
        packages = contenders[[n]][[1]], dir = dir)
      runs[[length(runs) + 1]] <- data.frame(contender = n, lines = sizes[k], round = r, t(v))
    }
  }
}
runs <- do.call(rbind, runs)
if (nzchar(Sys.getenv("BENCH_RAW"))) print(runs)
med <- aggregate(cbind(seconds, cpu, gc_seconds, peak_mib, kept_mib) ~ contender + lines, runs, median)
med <- med[order(med$lines, match(med$contender, names(contenders))), ]
cat(sprintf("\nmedians of %d rounds, each call the first in a fresh R process\n", rounds))
print(med, digits = 3, row.names = FALSE)

value <- function(a, lines, what) runs[runs$contender == a & runs$lines == lines, what]
# Ratio of the medians, and in brackets the median of the per-round ratios.
ratio <- function(a, b, lines = n_full, what = "seconds") {
  x <- value(a, lines, what)
  y <- value(b, lines, what)
  if (median(y) == 0) return("- (none)")  # small data: no collection at all
  sprintf("%.2f [%.2f]", median(x) / median(y), median(x[y > 0] / y[y > 0]))
}
cat(sprintf("\nat %s lines                       elapsed        cpu\n", format(n_full, big.mark = ",")))
cat(sprintf("morvane / fread (1 thread):        %s  %s  (target <= 0.85)\n",
  ratio("morvane", "fread_1"), ratio("morvane", "fread_1", what = "cpu")))
cat(sprintf("morvane / fread (default threads): %s  %s\n",
  ratio("morvane", "fread_all"), ratio("morvane", "fread_all", what = "cpu")))
cat(sprintf("morvane / readBin of the file:     %s  %s\n",
  ratio("morvane", "readBin"), ratio("morvane", "readBin", what = "cpu")))
cat(sprintf("line scan (no columns) / wc -l:    %s\n", ratio("scan", "wc")))
cat(sprintf("peak memory, morvane / fread (1 thread): %s  (target <= 0.75)\n",
  ratio("morvane", "fread_1", what = "peak_mib")))
for (k in seq_along(sizes)[-length(sizes)]) {
  cat(sprintf("at %s lines: morvane / fread (1 thread) %s (elapsed), collector %s\n",
    format(sizes[k], big.mark = ","), ratio("morvane", "fread_1", sizes[k]),
    ratio("morvane", "fread_1", sizes[k], "gc_seconds")))
}
cat(sprintf("collector seconds at full size, morvane / fread (1 thread): %s\n",
  ratio("morvane", "fread_1", what = "gc_seconds")))

# Growth: the exponent b of time ~ lines^b between the smallest and the full
# size, from the medians.
growth <- function(a) {
  t <- vapply(sizes[c(1L, length(sizes))], function(n) median(value(a, n, "seconds")), 0)
  log(t[2] / t[1]) / log(sizes[length(sizes)] / sizes[1])
}
cat(sprintf("time exponent from %s to %s lines: morvane %.2f, fread (1 thread) %.2f (target: morvane <= fread)\n",
  format(sizes[1], big.mark = ","), format(n_full, big.mark = ","),
  growth("morvane"), growth("fread_1")))

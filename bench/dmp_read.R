# How fast does morvane read a names.dmp of realistic size, against
# data.table::fread and against the floor of reading the bytes?
#
# Builds a names.dmp of 2,670,456 real names (NCBI tax ids with "Genus
# species" names from the Debian package r-bioc-genomeinfodbdata) in a
# temporary folder. Every contender is timed on its first call in a fresh R
# process, since R's global string cache makes later calls cheaper.
#
# Run: Rscript bench/dmp_read.R [repeats]

args <- commandArgs(trailingOnly = TRUE)
repeats <- if (length(args)) as.integer(args[1]) else 5L

dir <- tempfile("dmp_read_bench")
dir.create(dir)
on.exit(unlink(dir, recursive = TRUE), add = TRUE)
f <- file.path(dir, "names.dmp")

source(file.path(bench_dir(), "names-dmp.R"))
written <- write_real_names_dmp(f)
cat(sprintf("names.dmp: %d lines, %.1f MiB, %d synonym lines\n",
  length(written$name), file.size(f) / 2^20, written$synonyms))
rm(written)
invisible(gc())

# A child script: loads what the contender needs, then times its one call.
# It prints the elapsed and the CPU seconds (user + system, all threads), how
# far the resident memory rose above its level before the call (VmHWM), how
# far above its level after the call it had been (memory used only during the
# call), and the R memory the result keeps (gc() used, cons cells and vectors).
child <- function(setup, call) {
  c(setup,
    "status <- function(key) as.numeric(sub('[^0-9]*([0-9]+).*', '\\\\1',",
    "  grep(paste0('^', key, ':'), readLines('/proc/self/status'), value = TRUE))) / 1024",
    "used <- function() sum(gc()[, 2])",
    "before_used <- used(); before_rss <- status('VmRSS')",
    sprintf("t <- system.time(x <- %s)", call),
    "peak <- status('VmHWM'); after_rss <- status('VmRSS')",
    "kept <- used() - before_used",
    "cat(t[['elapsed']], t[['user.self']] + t[['sys.self']] + t[['user.child']] + t[['sys.child']],",
    "  peak - before_rss, peak - after_rss, kept, '\\n')")
}
contenders <- list(
  morvane = child("library(morvane)",
    ".Call(morvane:::morvane_dmp_read, f, c(1L, 2L, 2L, 2L))"),
  fread_1 = child("library(data.table)",
    "fread(f, sep = '\\t', header = FALSE, quote = '', select = c(1, 3, 5, 7), nThread = 1)"),
  fread_all = child("library(data.table)",
    "fread(f, sep = '\\t', header = FALSE, quote = '', select = c(1, 3, 5, 7))"),
  readBin = child(character(), "readBin(f, 'raw', file.size(f))"),
  scan = child("library(morvane)", ".Call(morvane:::morvane_dmp_read, f, integer())"),
  wc = child(character(), "system2('wc', c('-l', shQuote(f)), stdout = TRUE)")
)
scripts <- vapply(names(contenders), function(n) {
  path <- file.path(dir, paste0(n, ".R"))
  writeLines(c(sprintf("f <- %s", deparse(f)), contenders[[n]]), path)
  path
}, "")

rscript <- file.path(R.home("bin"), "Rscript")
runs <- list()
for (r in seq_len(repeats)) {
  for (n in names(scripts)) {
    out <- system2(rscript, shQuote(scripts[[n]]), stdout = TRUE)
    runs[[length(runs) + 1]] <- data.frame(contender = n, run = r,
      t(as.numeric(strsplit(trimws(out[length(out)]), " ")[[1]])))
  }
}
runs <- do.call(rbind, runs)
if (nzchar(Sys.getenv("BENCH_RAW"))) print(runs)
names(runs)[3:7] <- c("seconds", "cpu", "peak_mib", "transient_mib", "kept_mib")
med <- aggregate(cbind(seconds, cpu, peak_mib, transient_mib, kept_mib) ~ contender, runs, median)
rownames(med) <- med$contender
med <- med[names(scripts), ]
cat(sprintf("\nmedians of %d runs, each in a fresh R process\n", repeats))
print(med, digits = 3, row.names = FALSE)

# Ratios of the medians, and in brackets the median of the ratios of runs made
# one right after the other (less exposed to the load of a shared machine).
ratio <- function(a, b, what = "seconds") {
  paired <- median(runs[runs$contender == a, what] / runs[runs$contender == b, what])
  sprintf("%.2f [%.2f]", med[a, what] / med[b, what], paired)
}
cat("\n                                   elapsed      cpu\n")
cat(sprintf("morvane / fread (1 thread):        %s  %s  (target <= 0.85)\n",
  ratio("morvane", "fread_1"), ratio("morvane", "fread_1", "cpu")))
cat(sprintf("morvane / fread (default threads): %s  %s\n",
  ratio("morvane", "fread_all"), ratio("morvane", "fread_all", "cpu")))
cat(sprintf("morvane / readBin of the file:     %s  %s\n",
  ratio("morvane", "readBin"), ratio("morvane", "readBin", "cpu")))
cat(sprintf("line scan (no columns) / wc -l:    %s               (target <= 3)\n",
  ratio("scan", "wc")))
cat(sprintf("morvane peak rise %.0f MiB, result %.0f MiB: rise - result %.1f MiB (target <= 16)\n",
  med["morvane", "peak_mib"], med["morvane", "kept_mib"],
  med["morvane", "peak_mib"] - med["morvane", "kept_mib"]))
cat(sprintf("morvane memory used only in the call: %.1f MiB\n", max(0, med["morvane", "transient_mib"])))

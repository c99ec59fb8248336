# How does reading names back out of the name pool (morvane_block_strings,
# behind find_taxa()'s name column and taxon_names()) grow from 1 million to
# 10 million offsets, against the floor of subsetting names R already holds?
#
# Data: the name index of the full-scale names.dmp of write_full_taxdump()
# (bench/lib/build.R; about 4 million names), built once and saved; offsets
# drawn at random, with repeats, from all its names. In small mode
# (MORVANE_BENCH_SMALL=1) the small taxdump and 10,000 to 100,000 offsets.
#
# Each call is the first in a fresh R process, which loads the saved index
# (a raw pool and integer vectors, no strings) before the timed call:
#   morvane   morvane:::native_block_strings(pool, offsets)
#   subset    names[i] for a character vector of every name, read back in
#             the same process before the timed call: no string is made
#
# Run: Rscript bench/block_strings.R [rounds]   (default 5)

# The shared bench code, in bench/lib/ beside this script.
source(file.path(dirname(sub("^--file=", "", grep("^--file=", c(commandArgs(FALSE), "--file=bench/."), value = TRUE)[1])), "lib", "common.R"), chdir = TRUE)

small <- bench_small()
args <- commandArgs(trailingOnly = TRUE)
rounds <- if (length(args)) as.integer(args[1]) else if (small) 2L else 5L
counts <- if (small) c(1e4, 3e4, 1e5) else c(1e6, 3e6, 1e7)

dir <- tempfile("block_strings_bench")
dir.create(dir)
on.exit(unlink(dir, recursive = TRUE), add = TRUE)
write_full_taxdump(dir, small = small)
ix <- morvane:::native_dmp_names(file.path(dir, "names.dmp"), NULL)
all_offsets <- c(ix[[3]], ix[[7]])
set.seed(1)
for (k in counts) {
  saveRDS(all_offsets[sample.int(length(all_offsets), k, replace = TRUE)],
    file.path(dir, sprintf("offsets-%d.rds", k)), compress = FALSE)
}
saveRDS(ix[[4]], file.path(dir, "pool.rds"), compress = FALSE)
saveRDS(all_offsets, file.path(dir, "all.rds"), compress = FALSE)
cat(sprintf("name index: %d names, pool %.1f MiB\n", length(all_offsets), length(ix[[4]]) / 2^20))
rm(ix)
invisible(gc())

# The pool and the offsets are read back before the timed call; no
# collection runs before it, so that the call meets R's heap as it is.
contenders <- list(
  morvane = list(setup = function(a) list(pool = readRDS(a$pool), offsets = readRDS(a$offsets)),
    call = function(a) morvane:::native_block_strings(a$pool, a$offsets)),
  # The floor: the names already exist as R strings, so that taking them
  # makes none; i are the positions of the offsets among all names.
  subset = list(setup = function(a) {
    pool <- readRDS(a$pool)
    offsets <- readRDS(a$offsets)
    all <- readRDS(a$all)
    list(pool = pool, offsets = offsets, names = morvane:::native_block_strings(pool, all),
      i = match(offsets, all))
  }, call = function(a) a$names[a$i])
)

runs <- list()
for (r in seq_len(rounds)) {
  for (k in counts) {
    for (n in names(contenders)) {
      v <- bench_fresh(contenders[[n]]$call, setup = contenders[[n]]$setup, gc_first = FALSE,
        args = list(pool = file.path(dir, "pool.rds"),
          offsets = file.path(dir, sprintf("offsets-%d.rds", k)), all = file.path(dir, "all.rds")),
        dir = dir)
      runs[[length(runs) + 1]] <- data.frame(contender = n, offsets = k, round = r,
        seconds = v[["seconds"]], gc_seconds = v[["gc_seconds"]])
    }
  }
}
runs <- do.call(rbind, runs)
med <- aggregate(cbind(seconds, gc_seconds) ~ contender + offsets, runs, median)
med <- med[order(med$offsets, med$contender), ]
cat(sprintf("\nmedians of %d rounds, each call the first in a fresh R process\n", rounds))
print(med, digits = 3, row.names = FALSE)
t <- function(n, k) median(runs$seconds[runs$contender == n & runs$offsets == k])
for (k in counts) {
  cat(sprintf("%s offsets: morvane %.3f s, %.0f ns per offset\n", format(k, big.mark = ",", scientific = FALSE),
    t("morvane", k), 1e9 * t("morvane", k) / k))
}
cat(sprintf("time exponent from %s to %s offsets: morvane %.2f (1 is linear)\n",
  format(counts[1], big.mark = ",", scientific = FALSE),
  format(counts[length(counts)], big.mark = ",", scientific = FALSE),
  log(t("morvane", counts[length(counts)]) / t("morvane", counts[1])) /
    log(counts[length(counts)] / counts[1])))

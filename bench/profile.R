# What does a profile rolled up the tree cost, against the sums a user
# would do by hand?
#
# On the full-scale taxdump of write_full_taxdump() (bench/lib/build.R),
# opened from its store: 10,000,000 (sample, tax id, count) rows over 100
# samples, the tax ids drawn with skewed weights from 1,000,000 random taxa
# of the tree (about 690,000 distinct), counts from 1 to 50.
#   profile  taxon_profile(x, tax_ids, counts, samples): every taxon on the
#            way to the root, its own and its clade count, per sample.
#   rank     the same at the rank genus (counts below summed into it, an
#            unassigned row per sample).
#   by hand  taxon_lineage() of the distinct tax ids, then per sample its
#            rows' lineages end to end with their counts, and rowsum(): the
#            clade counts alone.
#   floor    one radix sort of the rows' (sample, tax id) keys, the least
#            that any exact sum per sample and taxon does.
# Each contender runs in a fresh R process (the store opened and the rows
# read untimed), rounds alternating them, medians of the times and of each
# round's ratio to by hand. Target: profile <= 0.5x by hand, exact (every
# clade count of every sample checked against by hand, in this process).
#
# Run: Rscript bench/profile.R   (MORVANE_BENCH_SMALL=1 for a quick run)

# The shared bench code, in bench/lib/ beside this script.
source(file.path(dirname(sub("^--file=", "", grep("^--file=", c(commandArgs(FALSE), "--file=bench/."), value = TRUE)[1])), "lib", "common.R"), chdir = TRUE)
suppressPackageStartupMessages(library(morvane))

small <- bench_small()
num <- function(n) format(n, big.mark = ",", scientific = FALSE)
d <- bench_taxdump_dir("profile", store = TRUE)
td <- open_taxdump(d$store)
set.seed(29)
rows <- if (small) 100000L else 10000000L
samples <- if (small) 10L else 100L
nodes <- taxon_descendants(td, 1L)
pool <- sample(nodes, min(length(nodes), if (small) 20000L else 1000000L))
ids <- sample(pool, rows, replace = TRUE, prob = stats::rexp(length(pool))^2)
smp <- sample.int(samples, rows, replace = TRUE)
cnt <- sample.int(50L, rows, replace = TRUE)
rm(nodes, pool)
input <- file.path(d$dir, "input.rds")
saveRDS(list(ids = ids, smp = smp, cnt = cnt), input, compress = FALSE)
cat(sprintf("%s rows over %d samples, %s distinct tax ids\n", num(rows), samples,
  num(length(unique(ids)))))

by_hand <- function(td, ids, smp, cnt) {
  u <- unique(ids)
  lin <- taxon_lineage(td, u, as_names = FALSE)
  len <- lengths(lin)
  k <- match(ids, u)
  lapply(split(seq_along(ids), smp), function(i) {
    at <- k[i]
    rowsum(rep.int(as.double(cnt[i]), len[at]), unlist(lin[at], use.names = FALSE))
  })
}

setup <- function(a) {
  x <- c(readRDS(a$input), a)
  x$td <- open_taxdump(a$store)
  # The taxonomy loaded, as after any first call.
  taxon_rank(x$td, 1L)
  x
}
contenders <- list(
  profile = function(a) taxon_profile(a$td, a$ids, a$cnt, a$smp, as_names = FALSE),
  rank = function(a) taxon_profile(a$td, a$ids, a$cnt, a$smp, rank = "genus", as_names = FALSE),
  `by hand` = function(a) a$by_hand(a$td, a$ids, a$smp, a$cnt),
  floor = function(a) order((a$smp - 1) * 2147483648 + a$ids, method = "radix"))

rounds <- if (small) 1L else 3L
times <- list()
for (r in seq_len(rounds)) {
  for (name in names(contenders)) {
    t <- bench_fresh(contenders[[name]], list(input = input, store = d$store,
      by_hand = by_hand), setup = setup)
    times[[name]] <- rbind(times[[name]], t)
  }
}
secs <- vapply(times, function(t) t[, "seconds"], numeric(rounds))
if (rounds == 1L) secs <- matrix(secs, 1L, dimnames = list(NULL, names(times)))
peak <- vapply(times, function(t) max(t[, "peak_mib"]), 0)

# Exact: every clade count of every sample as by hand.
p <- taxon_profile(td, ids, cnt, smp, as_names = FALSE)
hand <- by_hand(td, ids, smp, cnt)
same <- all(vapply(names(hand), function(s) {
  h <- hand[[s]]
  mine <- p[p$sample == as.integer(s), ]
  nrow(h) == nrow(mine) && identical(mine$clade_count[match(as.integer(rownames(h)),
    mine$tax_id)], unname(h[, 1L]))
}, NA))
stopifnot(same)
cat(sprintf("%s rows of the profile; every clade count equal to by hand\n", num(nrow(p))))

cat(sprintf("\nMedians of %d rounds, each contender in a fresh process:\n", rounds))
cat(sprintf("  %-10s %9s %10s %12s\n", "", "seconds", "peak MiB", "vs by hand"))
for (name in names(contenders)) {
  ratio <- stats::median(secs[, name] / secs[, "by hand"])
  cat(sprintf("  %-10s %9.2f %10.0f %11.2fx\n", name, stats::median(secs[, name]), peak[[name]],
    ratio))
}
cat(sprintf("\nprofile: %.2fx by hand (target <= 0.5)\n",
  stats::median(secs[, "profile"] / secs[, "by hand"])))
unlink(d$dir, recursive = TRUE)

# What does answering a hit table larger than memory cost, against reading
# it with data.table::fread(), and how much do workers give?
#
# A DIAMOND-like table (BLAST's 12 columns and staxids, tab-separated, the
# hits of each query together and best first) of 50,000,000 hits of
# 5,000,000 queries (1 to 20 hits each, about 10), their subjects drawn from
# 1,000,000 accessions each of a random taxon of the full-scale taxdump of
# write_full_taxdump() (bench/lib/build.R); about 4.7 GB, written to a
# temporary folder and removed at the end. MORVANE_BENCH_HITS_ROWS sets
# another number of hits.
#   fread    data.table::fread() of the whole file, all its columns: the
#            time to read it at all, in memory.
#   by hand  fread() of the three columns needed, the top 10% kept with
#            data.table, taxon_lca() of the rest per query: the same answer,
#            the whole table in memory.
#   1 proc   taxon_hits(x, file, tax_ids = 13), chunks of 1,000,000 hits
#            (about 95 MB of text each), in this process.
#   4 workers  the same on a PSOCK cluster of 4 workers, each opening the
#            store itself (within the time; the cluster is started untimed).
# Each contender runs in a fresh R process (the store opened untimed),
# rounds alternating them, medians of the times and of each round's ratios.
# Peak memory is the process's own (the main one for the workers). A last
# run, untimed, checks that the answers of by hand, one process and 4
# workers are identical, and reads the workers' peak memory.
# Targets: one process within 2x fread, peak memory at most 2 GB; 4 workers
# at least 2.5x faster than one process.
#
# Run: Rscript bench/hits.R   (MORVANE_BENCH_SMALL=1 for a quick run)

# The shared bench code, in bench/lib/ beside this script.
source(file.path(dirname(sub("^--file=", "", grep("^--file=", c(commandArgs(FALSE), "--file=bench/."), value = TRUE)[1])), "lib", "common.R"), chdir = TRUE)
suppressPackageStartupMessages(library(morvane))
if (!requireNamespace("data.table", quietly = TRUE)) stop("this benchmark needs data.table")

small <- bench_small()
num <- function(n) format(n, big.mark = ",", scientific = FALSE)
d <- bench_taxdump_dir("hits", store = TRUE)
td <- open_taxdump(d$store)
rows <- as.numeric(Sys.getenv("MORVANE_BENCH_HITS_ROWS", if (small) "200000" else "5e7"))
queries <- round(rows / 10)
chunk <- if (small) 20000L else 1000000L
workers <- 4L

# Writes the table in blocks of queries; returns the number of hits.
write_hit_table <- function(f, queries, nodes) {
  set.seed(2929)
  n_subjects <- min(1000000L, queries)
  subject <- sprintf("WP_%09d.1", seq_len(n_subjects))
  subject_tax <- sample(nodes, n_subjects, replace = TRUE)
  block <- 500000L
  total <- 0
  for (first in seq(1L, queries, by = block)) {
    q <- first:min(queries, first + block - 1L)
    k <- pmin(pmax(stats::rpois(length(q), 10), 1L), 20L)
    n <- sum(k)
    s <- sample.int(n_subjects, n, replace = TRUE)
    best <- stats::runif(length(q), 60, 900)
    # Scores best first within each query, as DIAMOND writes them.
    drop <- stats::runif(n, 0, 0.6)
    start <- cumsum(k) - k + 1L
    drop[start] <- 0
    group <- rep.int(seq_along(q), k)
    o <- order(group, drop)
    score <- round(rep.int(best, k) * (1 - drop[o]), 1)
    len <- sample(80:450, n, replace = TRUE)
    dt <- data.table::data.table(
      qseqid = sprintf("read%09d", rep.int(q, k)), sseqid = subject[s],
      pident = round(stats::runif(n, 35, 100), 1), length = len,
      mismatch = sample.int(40L, n, replace = TRUE), gapopen = sample.int(5L, n, replace = TRUE) - 1L,
      qstart = 1L, qend = len, sstart = sample.int(300L, n, replace = TRUE),
      send = sample.int(300L, n, replace = TRUE) + len,
      evalue = signif(10^-stats::runif(n, 3, 150), 3), bitscore = score,
      staxids = subject_tax[s])
    data.table::fwrite(dt, f, sep = "\t", col.names = FALSE, quote = FALSE,
      append = first > 1L)
    total <- total + n
  }
  total
}

f <- file.path(d$dir, "hits.tsv")
nodes <- taxon_descendants(td, 1L)
made <- system.time(n_hits <- write_hit_table(f, queries, nodes))[["elapsed"]]
rm(nodes)
cat(sprintf("%s hits of %s queries, %.2f GB, written in %.0f s; chunks of %s hits\n",
  num(n_hits), num(queries), file.size(f) / 1e9, made, num(chunk)))

by_hand <- function(td, f) {
  dt <- data.table::fread(f, sep = "\t", header = FALSE, select = c(1L, 12L, 13L))
  data.table::setnames(dt, c("query", "score", "tax_id"))
  dt[, best := max(score), by = query]
  kept <- dt[score >= best - abs(best) * 10 / 100]
  q <- unique(dt$query)
  rm(dt)
  lca <- taxon_lca(td, kept$tax_id, factor(kept$query, q))
  data.frame(query = q, tax_id = unname(lca), hits = tabulate(match(kept$query, q), length(q)))
}

args <- list(store = d$store, file = f, chunk = chunk, workers = workers, by_hand = by_hand)
setup <- function(a) {
  a$td <- open_taxdump(a$store)
  taxon_rank(a$td, 1L)
  if (grepl("workers", a$name)) {
    a$cl <- parallel::makePSOCKcluster(a$workers)
    parallel::clusterCall(a$cl, .libPaths, .libPaths())
  }
  a
}
contenders <- list(
  fread = function(a) data.table::fread(a$file, sep = "\t", header = FALSE),
  `by hand` = function(a) a$by_hand(a$td, a$file),
  `1 proc` = function(a) taxon_hits(a$td, a$file, tax_ids = 13L, chunk_size = a$chunk,
    as_names = FALSE, progress = FALSE),
  `4 workers` = function(a) taxon_hits(a$td, a$file, tax_ids = 13L, chunk_size = a$chunk,
    as_names = FALSE, progress = FALSE, cluster = a$cl))

rounds <- if (small) 1L else 3L
times <- list()
for (r in seq_len(rounds)) {
  for (name in names(contenders)) {
    t <- bench_fresh(contenders[[name]], c(args, list(name = name)), setup = setup,
      packages = c("morvane", "data.table"))
    times[[name]] <- rbind(times[[name]], t)
  }
}
secs <- vapply(times, function(t) t[, "seconds"], numeric(rounds))
if (rounds == 1L) secs <- matrix(secs, 1L, dimnames = list(NULL, names(times)))
peak <- vapply(times, function(t) max(t[, "peak_mib"]), 0)

# The answers compared, untimed, in one fresh process; the workers' peaks.
check_file <- file.path(d$dir, "check.rds")
invisible(bench_fresh(function(a) {
  hand <- a$by_hand(a$td, a$file)
  one <- taxon_hits(a$td, a$file, tax_ids = 13L, chunk_size = a$chunk, as_names = FALSE,
    progress = FALSE)
  four <- taxon_hits(a$td, a$file, tax_ids = 13L, chunk_size = a$chunk, as_names = FALSE,
    progress = FALSE, cluster = a$cl)
  worker_peak <- unlist(parallel::clusterCall(a$cl, function() {
    line <- grep("^VmHWM:", readLines("/proc/self/status"), value = TRUE)
    as.numeric(gsub("[^0-9]", "", line)) / 1024
  }))
  saveRDS(list(same_hand = identical(one, hand), same_workers = identical(one, four),
    queries = nrow(one), worker_peak = max(worker_peak)), a$check)
}, c(args, list(name = "4 workers", check = check_file)), setup = setup,
  packages = c("morvane", "data.table")))
check <- readRDS(check_file)
stopifnot(check$same_hand, check$same_workers)
cat(sprintf("%s queries answered; by hand, one process and %d workers identical\n",
  num(check$queries), workers))

ratio <- function(a, b) stats::median(secs[, a] / secs[, b])
cat(sprintf("\nMedians of %d rounds, each contender in a fresh process:\n", rounds))
cat(sprintf("  %-10s %9s %10s %10s\n", "", "seconds", "peak MiB", "vs fread"))
for (name in names(contenders)) {
  cat(sprintf("  %-10s %9.2f %10.0f %9.2fx\n", name, stats::median(secs[, name]), peak[[name]],
    ratio(name, "fread")))
}
cat(sprintf("  (each of the %d workers peaked at %.0f MiB)\n", workers, check$worker_peak))
cat(sprintf("\none process: %.2fx fread (target <= 2), peak %.0f MiB (target <= 2048)\n",
  ratio("1 proc", "fread"), peak[["1 proc"]]))
cat(sprintf("%d workers: %.2fx faster than one process (target >= 2.5)\n", workers,
  stats::median(secs[, "1 proc"] / secs[, "4 workers"])))
unlink(d$dir, recursive = TRUE)

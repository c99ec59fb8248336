# How does work on a taxdump spread over workers of R's parallel package?
#
# Each PSOCK worker opens the store itself (open_taxdump(), a fraction of a
# second; timed apart). Then the LCAs of 10 million groups (20 million tax
# ids, two per group, groups in runs) are split into one chunk of whole
# groups per worker; parLapply() sends each worker its rows, which it reads
# from a file of the inputs, and the answers come back to the main process
# (the time includes both). Also the lineages of 1 million tax ids, the same
# way. 1, 2 and 4 workers, medians of 5 rounds;
# the same calls in the main process for reference.
# Target: 4 workers at least 2.5x faster than one on the LCAs.
#
# Run: Rscript bench/workers.R   (MORVANE_BENCH_SMALL=1 for a quick run)

# The shared bench code, in bench/lib/ beside this script.
source(file.path(dirname(sub("^--file=", "", grep("^--file=", c(commandArgs(FALSE), "--file=bench/."), value = TRUE)[1])), "lib", "common.R"), chdir = TRUE)
suppressPackageStartupMessages(library(morvane))
library(parallel)

small <- bench_small()
d <- bench_taxdump_dir("workers", store = TRUE)
dir <- d$dir
src <- d$src
store <- d$store
invisible(gc())

td <- open_taxdump(store)
set.seed(1)
nodes <- taxon_descendants(td, 1L)
groups <- if (small) 100000L else 10000000L
ids <- sample(nodes, 2L * groups, replace = TRUE)
g <- rep(seq_len(groups), each = 2L)
lineage_ids <- sample(nodes, if (small) 10000L else 1000000L, replace = TRUE)
rm(nodes)

# Chunks of whole groups: the rows of `k` runs of about equal size.
chunk_rows <- function(n_rows, k, group) {
  cut <- round(seq(0, n_rows, length.out = k + 1L))
  # Move each cut to the end of its group.
  for (i in seq_len(k - 1L)) while (cut[i + 1L] < n_rows && group[cut[i + 1L]] == group[cut[i + 1L] + 1L]) {
    cut[i + 1L] <- cut[i + 1L] + 1L
  }
  lapply(seq_len(k), function(i) (cut[i] + 1L):cut[i + 1L])
}

# The inputs as files of 32-bit integers that each worker reads its rows
# of, as it would read them from the data they come from: sending 160 MB
# of tax ids and groups through the master's sockets would cost more than
# the LCAs themselves.
write_ints <- function(x, f) {
  writeBin(as.integer(x), f, size = 4L, endian = "little")
  f
}
read_rows <- function(f, rows) {
  con <- file(f, "rb")
  on.exit(close(con))
  seek(con, 4 * (rows[1L] - 1))
  readBin(con, "integer", length(rows), size = 4L, endian = "little")
}
f_ids <- write_ints(ids, file.path(dir, "ids.bin"))
f_groups <- write_ints(g, file.path(dir, "groups.bin"))
f_lineage <- write_ints(lineage_ids, file.path(dir, "lineage.bin"))

cores <- parallel::detectCores()
cat(sprintf("%s groups (%s tax ids), %s lineages; %d cores on this machine\n",
  format(groups, big.mark = ","), format(length(ids), big.mark = ","),
  format(length(lineage_ids), big.mark = ","), cores))

rounds <- if (small) 2L else 5L
timed <- function(f) bench_time(f)[["seconds"]]
t_local_lca <- median(replicate(rounds, timed(function() taxon_lca(td, ids, g))))
t_local_lin <- median(replicate(rounds, timed(function() taxon_lineage(td, lineage_ids, as_names = FALSE))))

results <- list()
for (w in c(1L, 2L, 4L)) {
  cl <- bench_cluster(w)
  clusterExport(cl, "read_rows")
  # Each worker keeps its store open for the calls that follow.
  opened <- bench_workers(cl, function(a) {
    td <- open_taxdump(a$path)
    taxon_lca(td, c(1L, 2L))
    assign("td", td, globalenv())
  }, list(path = store))[, "seconds"]
  lca_chunks <- chunk_rows(length(ids), w, g)
  lin_chunks <- chunk_rows(length(lineage_ids), w, seq_along(lineage_ids))
  t_lca <- replicate(rounds, timed(function() {
    out <<- unlist(parLapply(cl, lca_chunks, function(rows, f_ids, f_groups) {
      unname(taxon_lca(td, read_rows(f_ids, rows), read_rows(f_groups, rows)))
    }, f_ids, f_groups))
  }))
  stopifnot(length(out) == groups)
  t_lin <- replicate(rounds, timed(function() {
    out <<- unlist(parLapply(cl, lin_chunks, function(rows, f) {
      taxon_lineage(td, read_rows(f, rows), as_names = FALSE)
    }, f_lineage), recursive = FALSE)
  }))
  stopifnot(length(out) == length(lineage_ids))
  stopCluster(cl)
  results[[as.character(w)]] <- c(open = max(opened), lca = median(t_lca),
    lineage = median(t_lin))
}
cat("\nMedian of", rounds, "rounds (seconds):\n")
cat(sprintf("  %-28s %8s %8s %10s\n", "", "open", "LCAs", "lineages"))
cat(sprintf("  %-28s %8s %8.3f %10.3f\n", "main process, no workers", "", t_local_lca,
  t_local_lin))
one <- results[["1"]]
for (w in names(results)) {
  r <- results[[w]]
  cat(sprintf("  %-28s %8.3f %8.3f %10.3f   speed-up %.2fx LCAs, %.2fx lineages\n",
    paste(w, if (w == "1") "worker" else "workers"), r[["open"]], r[["lca"]], r[["lineage"]],
    one[["lca"]] / r[["lca"]], one[["lineage"]] / r[["lineage"]]))
}
cat(sprintf("\nLCAs on 4 workers: %.2fx faster than on one (target >= 2.5)\n",
  one[["lca"]] / results[["4"]][["lca"]]))
unlink(dir, recursive = TRUE)

# What does the tree work cost?
#
# 1. read_taxonomy() on a nodes.dmp of 2.5 million nodes (depths up to 40)
#    against reading the same file's three columns alone, the floor for
#    read_taxonomy(); and a plain base R walk, one which() over all nodes per
#    level, that computes the depths only.
# 2. taxon_dist() for 10,000 taxa of that tree against the native distance
#    routine alone on the same taxa, its floor.
#
# Each reading contender runs in a fresh R process (the first reader of a
# file pays for R's string cache), timed inside that process; contenders
# alternate, five rounds, medians. Run: Rscript bench/tree.R
# (MORVANE_BENCH_SMALL=1: 50,000 nodes, 1,000 taxa, one round).

# The shared bench code, in bench/lib/ beside this script.
source(file.path(dirname(sub("^--file=", "", grep("^--file=", c(commandArgs(FALSE), "--file=bench/."), value = TRUE)[1])), "lib", "common.R"), chdir = TRUE)
suppressPackageStartupMessages(library(morvane))
small <- bench_small()
set.seed(42)
dir <- tempfile("morvane-bench-tree-")
dir.create(dir)

# A tree whose levels grow with the square of the depth, down to depth 40;
# each node hangs below a random node of the level above (so some nodes have
# many children and others none). Tax ids are scattered over 1..3,300,000,
# the root is 1, and the lines are sorted by tax id as in NCBI's nodes.dmp,
# in its full 13-field layout.
n <- if (small) 50000L else 2500000L
max_depth <- 40L
w <- seq_len(max_depth)[-1]^2
sizes <- c(1L, as.integer(floor(w / sum(w) * (n - 1L))))
sizes[max_depth] <- sizes[max_depth] + (n - sum(sizes))
depth <- rep.int(seq_len(max_depth), sizes)
first <- cumsum(c(1L, sizes))[seq_len(max_depth)]
parent <- integer(n)
parent[1] <- 1L
for (d in seq_len(max_depth)[-1]) {
  at <- first[d] + seq_len(sizes[d]) - 1L
  parent[at] <- first[d - 1L] + sample.int(sizes[d - 1L], sizes[d], replace = TRUE) - 1L
}
ids <- c(1L, sample(2:(1.32 * n), n - 1L))
ranks <- c("no rank", "superkingdom", "kingdom", "phylum", "class", "order",
  "family", "genus", "species", "subspecies")
rank <- ranks[pmin(depth, length(ranks))]
rank[depth > 12 & depth < max_depth] <- "clade"
o <- order(ids)
nodes <- file.path(dir, "nodes.dmp")
writeLines(paste0(ids[o], "\t|\t", ids[parent][o], "\t|\t", rank[o],
  "\t|\t\t|\t0\t|\t1\t|\t11\t|\t1\t|\t0\t|\t1\t|\t0\t|\t0\t|\t\t|"), nodes)
rm(parent, ids, rank, o, depth)
invisible(gc())
cat(sprintf("nodes.dmp: %s nodes, depths 1 to %d, %.0f MB\n",
  format(n, big.mark = ","), max_depth, file.size(nodes) / 1e6))

# --- 1. Reading -----------------------------------------------------------
contenders <- list(
  bytes = function(a) readBin(a$f, "raw", file.size(a$f)),
  read_columns = function(a) morvane:::native_dmp_read(a$f, c(1L, 1L, 2L)),
  read_taxonomy = function(a) read_taxonomy(a$f),
  which_per_level = function(a) {
    cols <- morvane:::native_dmp_read(a$f, c(1L, 1L, 2L))
    up <- match(cols[[2]], cols[[1]])
    below <- up != seq_along(up)
    depth <- integer(length(up))
    level <- which(!below)
    d <- 1L
    while (length(level)) {
      depth[level] <- d
      level <- which(below & up %in% level)
      d <- d + 1L
    }
    depth
  }
)
rounds <- if (small) 1L else 5L
times <- matrix(NA_real_, rounds, length(contenders), dimnames = list(NULL, names(contenders)))
for (r in seq_len(rounds)) {
  for (k in names(contenders)) times[r, k] <- bench_fresh(contenders[[k]], list(f = nodes), dir = dir)[["seconds"]]
}
read_med <- apply(times, 2, stats::median)
cat("\nReading the tree (fresh process each, median of", rounds, "rounds):\n")
for (k in names(read_med)) {
  cat(sprintf("  %-16s %7.3f s  %6.2fx reading the columns\n", k, read_med[[k]],
    read_med[[k]] / read_med[["read_columns"]]))
}

# --- 2. Distances ---------------------------------------------------------
tx <- read_taxonomy(nodes)
n_taxa <- if (small) 1000L else 10000L
taxa <- sample(tx$tax_id, n_taxa)
args <- morvane:::pairwise_args(tx, taxa, function() stop("damaged taxonomy"))
dist_times <- matrix(NA_real_, rounds, 3, dimnames = list(NULL,
  c("pairwise_alone", "taxon_dist", "tree_work_alone")))
for (r in seq_len(rounds)) {
  dist_times[r, 1] <- bench_time(function() morvane:::native_pairwise(args$neighbour,
    args$tree_position, args$depth, args$missing, morvane:::dist_methods[["path"]]))[["seconds"]]
  dist_times[r, 2] <- bench_time(function() taxon_dist(tx, taxa))[["seconds"]]
  dist_times[r, 3] <- bench_time(function() morvane:::pairwise_args(tx, taxa, stop))[["seconds"]]
}
dist_med <- apply(dist_times, 2, stats::median)
cat("\nDistances among", format(n_taxa, big.mark = ","),
  "taxa (one process, median of", rounds, "rounds):\n")
for (k in names(dist_med)) {
  cat(sprintf("  %-16s %7.3f s  %6.2fx the native routine alone\n", k, dist_med[[k]],
    dist_med[[k]] / dist_med[["pairwise_alone"]]))
}

cat(sprintf("\nread_taxonomy / reading the columns: %.2fx (target <= 3)\n",
  read_med[["read_taxonomy"]] / read_med[["read_columns"]]))
cat(sprintf("taxon_dist / native routine alone:  %.2fx (target <= 1.5)\n",
  dist_med[["taxon_dist"]] / dist_med[["pairwise_alone"]]))
unlink(dir, recursive = TRUE)

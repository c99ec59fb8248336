# How fast are all pairwise distances, against writing the result alone and
# against ape::cophenetic.phylo?
#
# Taxonomy: 8 ranks, 4 children per node (4^7 = 16384 leaves at rank 8). The
# taxa are n distinct leaves in shuffled argument order. Tree positions and
# neighbour LCA depths are computed here, outside the timings, as the package's
# R code would supply them.
#
#   Rscript bench/pairwise.R            (after R CMD INSTALL .)
#   MORVANE_BENCH_SMALL=1 Rscript bench/pairwise.R   (a few seconds, small n)
suppressPackageStartupMessages({
  library(morvane)
  library(ape)
})
# The shared bench code, in bench/lib/ beside this script.
source(file.path(dirname(sub("^--file=", "", grep("^--file=", c(commandArgs(FALSE), "--file=bench/."), value = TRUE)[1])), "lib", "common.R"), chdir = TRUE)

ranks <- 8L
children <- 4L
leaves <- children^(ranks - 1L)

# Leaf x (0-based) has the ancestor x %/% 4^(8 - r) at rank r, so leaf numbers
# are a depth-first order and the LCA rank of two leaves is 1 plus the number
# of leading base-4 digits they share.
lca_rank <- function(x, y) {
  shared <- integer(length(x))
  for (r in 2:ranks) {
    div <- children^(ranks - r)
    shared <- shared + (x %/% div == y %/% div)
  }
  1L + shared
}

make_taxa <- function(n) {
  taxa <- sample.int(leaves, n) - 1L  # distinct leaves, shuffled
  sorted <- sort(taxa)
  list(taxa = taxa,
    nld = lca_rank(sorted[-n], sorted[-1L]),
    pos = match(taxa, sorted),
    depth = rep(ranks, n),
    missing = logical(n))
}

# The same leaves as a phylo tree with unit branch lengths; tip i is taxon i.
make_phylo <- function(taxa) {
  n <- length(taxa)
  ids <- list()  # node numbers per rank, for the ranks above the leaves
  edge <- NULL
  prev <- NULL
  for (r in 1:(ranks - 1L)) {
    key <- sort(unique(taxa %/% children^(ranks - r)))
    ids[[r]] <- setNames(n + length(unlist(ids)) + seq_along(key), key)
    if (r > 1L) {
      parent <- ids[[r - 1L]][as.character(key %/% children)]
      edge <- rbind(edge, cbind(parent, ids[[r]]))
    }
  }
  parent <- ids[[ranks - 1L]][as.character(taxa %/% children)]
  edge <- rbind(edge, cbind(parent, seq_len(n)))
  dimnames(edge) <- NULL
  tree <- list(edge = edge, tip.label = as.character(seq_len(n)),
    Nnode = length(unlist(ids)), edge.length = rep(1, nrow(edge)))
  class(tree) <- "phylo"
  tree
}

# Wall time of one call of f, after a full collection.
time_once <- function(f) bench_time(f)[["seconds"]]

set.seed(1)
small <- bench_small()
rounds <- as.integer(Sys.getenv("MORVANE_BENCH_ROUNDS", if (small) "3" else "7"))
methods <- morvane:::dist_methods
sizes <- if (small) c(200L, 1000L) else c(2000L, 10000L)
rows <- list()
for (n in sizes) {
  x <- make_taxa(n)
  tree <- make_phylo(x$taxa)
  len <- n * (n - 1) / 2
  pairwise <- function(method) {
    morvane:::native_pairwise(x$nld, x$pos, x$depth, x$missing, method)
  }
  path <- methods[["path"]]
  # On unit branches the cophenetic distance of two leaves is the path length.
  stopifnot(isTRUE(all.equal(pairwise(path), as.vector(as.dist(cophenetic.phylo(tree))))))

  # Each method is timed right after its own floor, and its ratio to the floor
  # taken within the round: the two share the machine's load of the moment.
  # The methods take turns in a new random order each round.
  reps <- if (n <= 2000L) 20L else 1L  # short calls: several per timing
  ratio <- matrix(NA_real_, rounds, length(methods), dimnames = list(NULL, names(methods)))
  floor_s <- path_s <- cophenetic_s <- cophenetic_ratio <- numeric(0)
  for (m in names(methods)) pairwise(methods[[m]])  # warm-up, untimed
  for (round in seq_len(rounds)) {
    for (m in sample(names(methods))) {
      f <- time_once(function() for (i in 1:reps) rep.int(0.5, len)) / reps
      t <- time_once(function() for (i in 1:reps) pairwise(methods[[m]])) / reps
      ratio[round, m] <- t / f
      floor_s <- c(floor_s, f)
      if (m == "path") path_s <- c(path_s, t)
    }
    if (round <= 3L) {
      t <- time_once(function() for (i in 1:reps) pairwise(path)) / reps
      cophenetic_s <- c(cophenetic_s, time_once(function() cophenetic.phylo(tree)))
      cophenetic_ratio <- c(cophenetic_ratio, cophenetic_s[round] / t)
    }
  }
  rows[[length(rows) + 1L]] <- data.frame(n = n,
    floor_ms = 1000 * median(floor_s),
    path_ms = 1000 * median(path_s),
    t(apply(ratio, 2L, median)),
    cophenetic_ms = 1000 * median(cophenetic_s),
    cophenetic_vs_path = median(cophenetic_ratio))
}
cat(sprintf(paste0("Medians of %d rounds (cophenetic: 3). path .. inverse_lca: time of each",
  " method / time of the floor rep.int(0.5, n(n-1)/2) just before it;",
  " cophenetic_vs_path: time of ape::cophenetic.phylo / time of the path length.\n"),
  rounds))
print(format(do.call(rbind, rows), digits = 3), row.names = FALSE)

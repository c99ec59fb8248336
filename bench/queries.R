# How fast are the tree queries, against the time of reading the tree?
#
# On the full-scale taxdump of write_full_taxdump() (bench/lib/build.R; 2.6
# million nodes, depths to 39; tiny in small mode), with t the time of read_taxonomy() measured in the
# same rounds:
#   taxon_lineage() of 100,000 random tax ids            target <= 0.3 t
#   taxon_ranks() of 100,000 tax ids and 8 ranks         target <= 0.4 t
#   taxon_lca() of 1,000,000 groups of 1 to 10 tax ids   target <= 1.0 t
#     (5.5 million tax ids drawn from the whole tree, so that most LCAs lie
#     near the root; the first call, which builds the tables that later
#     calls reuse, shown apart)
#   taxon_descendants() of a taxon with ~1 million below  target <= 0.05 t
#   taxon_subtree() of 1,000 taxa (ape loaded beforehand) target <= 0.1 t
# beside what users would write otherwise: a lineage walk per taxon (over
# 100 taxa, then scaled to 100,000) and descendants found level by level
# with %in%. And read_taxonomy() against reading its three columns alone
# (native_dmp_read(), the floor), each in a fresh R process.
#
# Rounds alternate the contenders; medians. Run: Rscript bench/queries.R
# (MORVANE_BENCH_SMALL=1 for the small mode).

# The shared bench code, in bench/lib/ beside this script.
source(file.path(dirname(sub("^--file=", "", grep("^--file=", c(commandArgs(FALSE), "--file=bench/."), value = TRUE)[1])), "lib", "common.R"), chdir = TRUE)
suppressPackageStartupMessages(library(morvane))
small <- bench_small()
dir <- tempfile("morvane-bench-queries-")
dir.create(dir)
info <- write_full_taxdump(dir)
nodes <- file.path(dir, "nodes.dmp")
cat(sprintf("nodes.dmp: %s nodes, %.0f MB\n", format(info$nodes, big.mark = ","),
  file.size(nodes) / 1e6))

scale <- if (small) 0.02 else 1
n_lineage <- as.integer(round(1e5 * scale))
n_groups <- as.integer(round(1e6 * scale))
n_subtree <- if (small) 100L else 1000L
rounds <- if (small) 1L else 5L
# Fresh processes vary more (start-up, the collector growing its heap).
read_rounds <- if (small) 1L else 9L

# --- 1. Reading, fresh processes -------------------------------------------
readers <- list(read_columns = function(a) morvane:::native_dmp_read(a$f, c(1L, 1L, 2L)),
  read_taxonomy = function(a) read_taxonomy(a$f))
read_times <- matrix(NA_real_, read_rounds, length(readers),
  dimnames = list(NULL, names(readers)))
for (r in seq_len(read_rounds)) {
  for (k in names(readers)) read_times[r, k] <- bench_fresh(readers[[k]], list(f = nodes), dir = dir)[["seconds"]]
}
read_med <- apply(read_times, 2, stats::median)

# --- 2. Queries, one process -------------------------------------------------
tx <- read_taxonomy(nodes)
n <- length(tx$tax_id)
set.seed(7)
lineage_ids <- sample(tx$tax_id, n_lineage)
ranks <- c("domain", "phylum", "class", "order", "family", "genus", "species", "clade")
size <- sample.int(10L, n_groups, replace = TRUE)
lca_groups <- rep.int(seq_len(n_groups), size)
lca_ids <- sample(tx$tax_id, length(lca_groups), replace = TRUE)
# The taxon whose subtree is closest to a million nodes (a fiftieth of the
# tree in small mode), among the taxa of the top levels.
top <- tx$tax_id[tx$depth <= 8L]
below <- vapply(top, function(id) length(taxon_descendants(tx, id)), 1L)
want <- if (small) n %/% 50L else 1e6
big <- top[which.min(abs(below - want))]
subtree_ids <- sample(tx$tax_id, n_subtree)
have_ape <- requireNamespace("ape", quietly = TRUE)
walk_ids <- lineage_ids[seq_len(min(100L, n_lineage))]

# What users would write without these functions.
walk_lineages <- function(ids) {
  lapply(ids, function(id) {
    path <- id
    repeat {
      up <- tx$parent[match(id, tx$tax_id)]
      if (up == id) break
      path <- c(up, path)
      id <- up
    }
    path
  })
}
descendants_by_level <- function(id) {
  out <- integer(0)
  level <- id
  while (length(level)) {
    level <- tx$tax_id[tx$parent %in% level & tx$tax_id != tx$parent]
    out <- c(out, level)
  }
  out
}

tasks <- list(
  read_taxonomy = function() read_taxonomy(nodes),
  lineage = function() taxon_lineage(tx, lineage_ids),
  ranks = function() taxon_ranks(tx, lineage_ids, ranks),
  lca = function() taxon_lca(tx, lca_ids, lca_groups),
  descendants = function() taxon_descendants(tx, big),
  subtree = if (have_ape) function() taxon_subtree(tx, subtree_ids),
  lineage_walk_per_taxon = function() walk_lineages(walk_ids),
  descendants_by_level = function() descendants_by_level(big)
)
tasks <- tasks[!vapply(tasks, is.null, TRUE)]
times <- matrix(NA_real_, rounds, length(tasks), dimnames = list(NULL, names(tasks)))
for (r in seq_len(rounds)) {
  for (k in names(tasks)) {
    times[r, k] <- bench_time(tasks[[k]])[["seconds"]]
  }
}
med <- apply(times, 2, stats::median)
t <- med[["read_taxonomy"]]
# The walk ran over 100 taxa: scaled to the lineage count.
med[["lineage_walk_per_taxon"]] <- med[["lineage_walk_per_taxon"]] * n_lineage / length(walk_ids)

cat("\nReading the tree (fresh process each, median of", read_rounds, "rounds):\n")
cat(sprintf("  %-16s %7.3f s\n", names(read_med), read_med), sep = "")
cat(sprintf("  read_taxonomy / reading the columns: %.2fx (target <= 3); per round: %s\n",
  read_med[["read_taxonomy"]] / read_med[["read_columns"]],
  paste(sprintf("%.2f", read_times[, "read_taxonomy"] / read_times[, "read_columns"]),
    collapse = " ")))

targets <- c(lineage = 0.3, ranks = 0.4, lca = 1.0, descendants = 0.05, subtree = 0.1)
what <- c(lineage = sprintf("taxon_lineage(), %s tax ids", format(n_lineage, big.mark = ",")),
  ranks = sprintf("taxon_ranks(), %s tax ids, 8 ranks", format(n_lineage, big.mark = ",")),
  lca = sprintf("taxon_lca(), %s groups, %s tax ids", format(n_groups, big.mark = ","),
    format(length(lca_ids), big.mark = ",")),
  descendants = sprintf("taxon_descendants(), %s below", format(below[top == big], big.mark = ",")),
  subtree = sprintf("taxon_subtree(), %d taxa", n_subtree),
  lineage_walk_per_taxon = "lineages by a walk per taxon (scaled)",
  descendants_by_level = "descendants by %in% per level")
cat(sprintf("\nQueries (one process, median of %d rounds), t = read_taxonomy() = %.3f s:\n",
  rounds, t))
for (k in setdiff(names(med), "read_taxonomy")) {
  target <- if (k %in% names(targets)) sprintf(" (target <= %.2f t)", targets[[k]]) else ""
  cat(sprintf("  %-46s %8.3f s  %6.3f t%s\n", what[[k]], med[[k]], med[[k]] / t, target))
}
cat(sprintf("  %-46s %8.3f s  %6.3f t\n", "taxon_lca() first call (builds its tables)",
  times[1, "lca"], times[1, "lca"] / t))
if (!have_ape) cat("  (taxon_subtree() not run: ape is not installed)\n")
unlink(dir, recursive = TRUE)

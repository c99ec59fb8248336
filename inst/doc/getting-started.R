## ----setup, include = FALSE---------------------------------------------------
knitr::opts_chunk$set(collapse = TRUE, comment = "#>", fig.width = 7, fig.height = 4.5)

## -----------------------------------------------------------------------------
library(morvane)

## -----------------------------------------------------------------------------
sample_dir <- system.file("extdata", package = "morvane")
archive <- file.path(sample_dir, "taxdump.tar.gz")
taxdump <- read_taxdump(archive)
taxdump

## -----------------------------------------------------------------------------
find_taxa(taxdump, c("escherichia COLI", "human", "Proteobacteria", "no such taxon"))

## -----------------------------------------------------------------------------
tax_ids <- taxon_id(taxdump, c("Escherichia coli", "Salmonella enterica",
  "Homo sapiens", "baker's yeast"))
tax_ids

## -----------------------------------------------------------------------------
taxon_names(taxdump, tax_ids)

## -----------------------------------------------------------------------------
taxon_current(taxdump, c(562, 12, 100, 7))
taxon_names(taxdump, c(12, 9606))

## -----------------------------------------------------------------------------
taxon_lineage(taxdump, tax_ids[1:2], as_names = TRUE)

## -----------------------------------------------------------------------------
taxon_ranks(taxdump, tax_ids)

## -----------------------------------------------------------------------------
taxon_names(taxdump, taxon_lca(taxdump, tax_ids[1:2]))
taxon_lca(taxdump, tax_ids, groups = c("bacteria", "bacteria", "eukaryotes", "eukaryotes"))

## -----------------------------------------------------------------------------
eukaryota <- taxon_id(taxdump, "Eukaryota")
taxon_names(taxdump, taxon_descendants(taxdump, eukaryota, rank = "species"))

## -----------------------------------------------------------------------------
d <- taxon_dist(taxdump, tax_ids, method = "path")
attr(d, "Labels") <- taxon_names(taxdump, tax_ids)
d

## ----dendrogram---------------------------------------------------------------
plot(hclust(d, method = "average"), main = "Average linkage of path distances",
  xlab = "", sub = "", ylab = "path distance")

## ----subtree, eval = requireNamespace("ape", quietly = TRUE)------------------
tree <- taxon_subtree(taxdump, tax_ids)
plot(tree, show.node.label = TRUE, main = "Subtree of the sample taxa")

# Its cophenetic distances are the path distances above.
all.equal(as.vector(as.dist(ape::cophenetic.phylo(tree)[tree$tip.label, tree$tip.label])),
  as.vector(taxon_dist(taxdump, taxon_id(taxdump, tree$tip.label), method = "path")))

## -----------------------------------------------------------------------------
taxonomy <- read_taxonomy(file.path(sample_dir, "nodes.dmp"))
taxonomy
index <- name_index(file.path(sample_dir, "names.dmp"))
index
taxon_dist(taxonomy, tax_ids, method = "half_path")

## -----------------------------------------------------------------------------
nodes <- read_dmp(file.path(sample_dir, "nodes.dmp"),
  c("integer", "integer", "character"), col_names = c("tax_id", "parent", "rank"))
head(nodes)

## ----parallel, eval = requireNamespace("parallel", quietly = TRUE)------------
store <- file.path(tempdir(), "taxdump.store")
save_taxdump(taxdump, store, overwrite = TRUE)

library(parallel)
cl <- makePSOCKcluster(2)
invisible(clusterCall(cl, function(lib) .libPaths(lib), .libPaths()))
clusterExport(cl, "store")
invisible(clusterEvalQ(cl, {
  library(morvane)
  td <- open_taxdump(store)
}))

## ---- eval = requireNamespace("parallel", quietly = TRUE)---------------------
set.seed(1)
leaves <- c(562, 28901, 9606, 4932)
ids <- sample(leaves, 2000, replace = TRUE)
groups <- rep(1:1000, each = 2)
chunks <- split(data.frame(ids, groups), ceiling(groups / 500))
lca <- do.call(c, unname(parLapply(cl, chunks, function(ch) taxon_lca(td, ch$ids, ch$groups))))
head(lca)
identical(unname(lca), unname(taxon_lca(taxdump, ids, groups)))

## ---- eval = requireNamespace("parallel", quietly = TRUE)---------------------
chunk <- rep(1:2, length.out = length(ids))
parts <- parLapply(cl, split(ids, chunk), function(ch) taxon_lineage(td, ch))
lineages <- unsplit(parts, chunk)
identical(lineages, taxon_lineage(taxdump, ids))
stopCluster(cl)
unlink(store, recursive = TRUE)


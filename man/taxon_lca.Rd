\name{taxon_lca}
\alias{taxon_lca}
\title{Lowest common ancestors}
\description{
  The lowest common ancestor (LCA) of a set of taxa, or of each group of
  taxa: the shape of assigning sequencing reads from the taxa of their hits.
}
\usage{
taxon_lca(x, tax_ids, groups = NULL)
}
\arguments{
  \item{x}{a taxonomy from \code{\link{read_taxonomy}}, or a taxdump from
    \code{read_taxdump()}.}
  \item{tax_ids}{tax ids: a vector of whole numbers. \code{NA} and tax ids
    that are not nodes are left out. With a taxdump, a merged tax id is
    answered for its replacement, with a warning.}
  \item{groups}{\code{NULL}, or a vector or factor of the length of
    \code{tax_ids} giving the group of each; elements whose group is
    \code{NA} are left out.}
}
\value{
  Without \code{groups}, one tax id: the LCA of all known tax ids, or
  \code{NA} when none is known. With \code{groups}, an integer vector of tax
  ids with one element per group, named by the group, \code{NA} for a group
  without a known tax id. The groups come sorted (numbers by value,
  strings by their bytes, as \code{order(method = "radix")} sorts them);
  for a factor, one element per level, in level order.
}
\details{
  The LCA of a taxon with itself, or with one of its descendants, is the
  taxon itself. The LCA of a set is that of its first and last member in a
  depth-first order of the tree, so each group costs one LCA, whatever its
  size; a million groups take less than the time of reading the taxonomy.
  For many groups, the first call also builds lookup tables (about 20 bytes
  per node of the taxonomy) that later calls on the same taxonomy reuse;
  they are freed with it.
}
\seealso{\code{\link{taxon_lineage}}, \code{\link{taxon_dist}}.}
\examples{
taxonomy <- read_taxonomy(system.file("extdata", "nodes.dmp", package = "morvane"))
# E. coli and Salmonella enterica: Enterobacteriaceae (543)
taxon_lca(taxonomy, c(562, 28901))

# Reads and the tax ids of their hits
hits <- data.frame(read = c("r1", "r1", "r2", "r2", "r2", "r3"),
                   tax_id = c(562, 28901, 9606, 9605, 4932, 123456789))
taxon_lca(taxonomy, hits$tax_id, hits$read)
}

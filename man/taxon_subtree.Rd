\name{taxon_subtree}
\alias{taxon_subtree}
\title{The tree that joins some taxa}
\description{
  The part of the taxonomy that joins the given taxa, as a tree of class
  \code{"phylo"} of the package \pkg{ape}, to plot or to use with
  phylogenetic methods.
}
\usage{
taxon_subtree(x, tax_ids)
}
\arguments{
  \item{x}{a taxonomy from \code{\link{read_taxonomy}}, or a taxdump from
    \code{read_taxdump()}.}
  \item{tax_ids}{tax ids: at least two distinct nodes of the taxonomy.
    Repeats are dropped; \code{NA} and unknown tax ids are left out with a
    warning of class \code{morvane_warning_unknown}. With a taxdump, a merged tax id is answered for its
    replacement, with a warning.}
}
\value{
  A \code{"phylo"} object (ape's order \code{"cladewise"}): the given taxa
  are its tips, the ancestors where their lineages part are its inner
  nodes (ancestors with a single child in the joined tree are left out),
  and each edge is as long as the number of taxonomy edges it stands for,
  so that \code{ape::cophenetic.phylo()} equals
  \code{\link{taxon_dist}(method = "path")} among the tips. A given taxon
  that is an ancestor of another given taxon is an inner node with its tip
  on an edge of length 0. Tip and node labels are the scientific names
  where \code{x} is a taxdump with names, the tax ids otherwise.
}
\note{Needs the package \pkg{ape}; without it, an error of class
  \code{morvane_error_dependency} says how to install it.}
\seealso{\code{\link{taxon_dist}}.}
\examples{
taxonomy <- read_taxonomy(system.file("extdata", "nodes.dmp", package = "morvane"))
if (requireNamespace("ape", quietly = TRUE)) {
  tree <- taxon_subtree(taxonomy, c(562, 28901, 9606, 9604, 4932))
  plot(tree, show.node.label = TRUE)
  ape::cophenetic.phylo(tree)
}
}

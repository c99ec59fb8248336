\name{morvane-package}
\alias{morvane-package}
\alias{morvane}
\docType{package}
\title{Fast taxonomy dump files in R}
\description{
Reads taxonomy dump files in the NCBI Taxonomy format (\file{names.dmp},
\file{nodes.dmp} and the other tables of \file{taxdump.tar.gz}), indexes their
names, and answers lineages, ranks, common ancestors and taxonomic distances.
The reading, the name index and the distances run in native code; everything
else is vectorised R over them.
}
\details{
The main functions:
\itemize{
  \item \code{\link{read_taxdump}}: a whole taxdump, from its folder or its
    archive: the tree, the name index, the merged and the deleted tax ids.
    \code{\link{taxon_current}} maps old tax ids to current ones.
  \item Names: \code{\link{find_taxa}} finds the taxa of names, ignoring
    letter case; \code{\link{taxon_id}} gives one tax id per name;
    \code{\link{taxon_names}} gives the scientific names of tax ids.
  \item The tree: \code{\link{taxon_rank}}, \code{\link{taxon_parent}},
    \code{\link{taxon_lineage}}, \code{\link{taxon_ranks}} (one column per
    rank), \code{\link{taxon_lca}}, \code{\link{taxon_descendants}} and
    \code{\link{taxon_subtree}} (an \code{ape::phylo}).
  \item Tables: \code{\link{taxon_profile}} rolls counts per sample up the
    tree (clade counts, or counts at one rank); \code{\link{taxon_hits}}
    gives the LCA of each query's best hits in a BLAST, DIAMOND or MMseqs2
    hit table, in memory or read from a file in chunks, on workers if asked.
  \item Distances: \code{\link{taxon_dist}} gives every pairwise distance
    among a set of taxa as a \code{\link[stats]{dist}} object.
  \item One table at a time: \code{\link{read_dmp}} (any dump table as a data
    frame), \code{\link{name_index}} (the name index of a \file{names.dmp})
    and \code{\link{read_taxonomy}} (the tree of a \file{nodes.dmp}).
  \item \code{\link{morvane_demo}}: a tour on the sample taxonomy that ships
    with the package.
}
The vignette \code{vignette("getting-started", package = "morvane")} walks
from a taxdump to names, lineages, ranks and distances.

The sample dumps used by the examples are
\code{system.file("extdata", c("names.dmp", "nodes.dmp"), package = "morvane")},
and the same two packed with a few merged and deleted tax ids as NCBI ships
them, \code{system.file("extdata", "taxdump.tar.gz", package = "morvane")}.
How the package is built, and what its R code guarantees to the native
routines, is written down in
\code{system.file("DESIGN.md", package = "morvane")}.
}
\keyword{package}

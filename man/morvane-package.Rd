\name{morvane-package}
\alias{morvane-package}
\alias{morvane}
\docType{package}
\title{Fast taxonomy dump files in R}
\description{
Reads taxonomy dump files in the NCBI Taxonomy format (\file{names.dmp},
\file{nodes.dmp} and the other tables of \file{taxdump.tar.gz}), indexes their
names, and computes lineages and taxonomic distances. The reading, the name
index and the distances run in native code; everything else is vectorised R
over them.
}
\details{
The main functions:
\itemize{
  \item \code{\link{read_dmp}}: any dump table as a data frame of typed
    columns.
  \item \code{\link{name_index}}: the case-insensitive name index of a
    \file{names.dmp}; \code{\link{find_taxa}} finds the taxa of names in it,
    \code{\link{taxon_names}} gives the scientific names of tax ids.
  \item \code{\link{read_taxonomy}}: the tree of a \file{nodes.dmp}, checked
    once; \code{\link{taxon_dist}} gives every pairwise distance among a set
    of taxa as a \code{\link[stats]{dist}} object.
  \item \code{\link{morvane_demo}}: a tour on the sample taxonomy that ships
    with the package.
}
The vignette \code{vignette("getting-started", package = "morvane")} walks
from a taxdump to names, lineages, ranks and distances.

The sample dumps used by the examples are
\code{system.file("extdata", c("names.dmp", "nodes.dmp"), package = "morvane")}.
How the package is built, and what its R code guarantees to the native
routines, is written down in
\code{system.file("DESIGN.md", package = "morvane")}.
}
\keyword{package}

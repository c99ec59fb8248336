\name{taxon_descendants}
\alias{taxon_descendants}
\title{Descendants of a taxon}
\description{
  Every taxon below one taxon, in depth-first order, optionally only those
  of one rank.
}
\usage{
taxon_descendants(x, tax_id, rank = NULL)
}
\arguments{
  \item{x}{a taxonomy from \code{\link{read_taxonomy}}, or a taxdump from
    \code{read_taxdump()}.}
  \item{tax_id}{one tax id, a node of the taxonomy. With a taxdump, a
    merged tax id is answered for its replacement, with a warning.}
  \item{rank}{\code{NULL}, or a rank: only the descendants of that rank.
    A rank that the taxonomy does not hold is an error that lists the ranks
    it holds.}
}
\value{
  An integer vector of tax ids, the taxon itself not included, each taxon
  before the taxa below it and siblings in the order of their lines in
  \file{nodes.dmp}.
}
\details{
  The subtree of a taxon is one stretch of the depth-first order that
  \code{\link{read_taxonomy}} computes, so the time grows with the number
  of descendants only.
}
\examples{
taxonomy <- read_taxonomy(system.file("extdata", "nodes.dmp", package = "morvane"))
taxon_descendants(taxonomy, 2759)                    # Eukaryota
taxon_descendants(taxonomy, 1, rank = "species")     # every species
}

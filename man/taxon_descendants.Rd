\name{taxon_descendants}
\alias{taxon_descendants}
\title{Descendants of a taxon}
\description{
  Every taxon below one taxon, in depth-first order, optionally only those
  of one rank or of a range of ranks.
}
\usage{
taxon_descendants(x, tax_ids, rank = NULL, tax_id)
}
\arguments{
  \item{x}{a taxonomy from \code{\link{read_taxonomy}}, or a taxdump from
    \code{read_taxdump()}.}
  \item{tax_ids}{one tax id, a node of the taxonomy. With a taxdump, a
    merged tax id is answered for its replacement, with a warning.}
  \item{rank}{\code{NULL}; a rank: only the descendants of that rank; or
    two ranks, a range from the first down to the second: the descendants
    at or below a taxon of the first rank (the taxon asked for and those
    above it count too) and not below a taxon of the second, so
    \code{c("genus", "species")} gives the genera, the species and what
    lies between them (subgenera, species groups), but no strain or
    subspecies. Ranks match as the taxonomy spells them, and failing that
    in any letter case (Greengenes writes \code{"Species"}). A rank that
    the taxonomy does not hold is an error that lists the ranks it holds.}
  \item{tax_id}{the former name of \code{tax_ids}; it still works, with a
    warning of class \code{morvane_warning_deprecated}.}
}
\value{
  An integer vector of tax ids, the taxon itself not included, each taxon
  before the taxa below it and siblings in the order of their lines in
  \file{nodes.dmp}.
}
\details{
  The subtree of a taxon is one stretch of the depth-first order that
  \code{\link{read_taxonomy}} computes, so the time grows with the number
  of descendants only. A range of ranks is decided one tree level of the
  subtree at a time.
}
\seealso{\code{\link{taxon_children}} for the taxa right below.}
\examples{
taxonomy <- read_taxonomy(system.file("extdata", "nodes.dmp", package = "morvane"))
taxon_descendants(taxonomy, 2759)                    # Eukaryota
taxon_descendants(taxonomy, 1, rank = "species")     # every species
taxon_descendants(taxonomy, 1, rank = "Species")     # the same
taxon_descendants(taxonomy, 543, rank = c("genus", "species"))
}

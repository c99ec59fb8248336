\name{taxon_lineage}
\alias{taxon_lineage}
\title{Lineages of taxa}
\description{
  The lineage of each taxon: the taxa from the root of the taxonomy down to
  the taxon itself.
}
\usage{
taxon_lineage(x, tax_ids, as_names = has_names(x), names)
}
\arguments{
  \item{x}{a taxonomy from \code{\link{read_taxonomy}}, or a taxdump from
    \code{read_taxdump()}.}
  \item{tax_ids}{tax ids: a vector of whole numbers. With a taxdump, a
    merged tax id is answered for its replacement, with a warning. A deleted tax id (of \file{delnodes.dmp}) is answered
    \code{NA}, as an unknown one is, with one warning of class
    \code{morvane_warning_deleted} that counts them (field \code{count}).}
  \item{as_names}{\code{TRUE} for scientific names instead of tax ids; the
    default where \code{x} is a taxdump with names. \code{TRUE} needs a
    taxdump read with its \file{names.dmp}.}
  \item{names}{the former name of \code{as_names}; it still works, with a
    warning of class \code{morvane_warning_deprecated}.}
}
\value{
  A list with one element per tax id: an integer vector of tax ids (or a
  character vector of names), root first and the taxon last. \code{NA} and
  tax ids that are not nodes give a single \code{NA}.
}
\details{
  All lineages are built together, one tree level per round, so that
  100,000 lineages take a fraction of the time that reading the taxonomy
  takes.
}
\seealso{\code{\link{taxon_lineage_table}} for the lineages as one table,
  \code{\link{taxon_ranks}} for a table of the ancestors of chosen ranks.}
\examples{
taxonomy <- read_taxonomy(system.file("extdata", "nodes.dmp", package = "morvane"))
taxon_lineage(taxonomy, c(562, 9606, NA))
}

\name{taxon_rank}
\alias{taxon_rank}
\alias{taxon_parent}
\title{Rank and parent of taxa}
\description{
  The rank of each taxon, and the tax id of its parent.
}
\usage{
taxon_rank(x, tax_ids)
taxon_parent(x, tax_ids)
}
\arguments{
  \item{x}{a taxonomy from \code{\link{read_taxonomy}}, or a taxdump from
    \code{read_taxdump()}.}
  \item{tax_ids}{tax ids: a vector of whole numbers. \code{NA} and tax ids
    that are not nodes of the taxonomy give \code{NA}. With a taxdump, a
    merged tax id is answered for its replacement, with a warning. A deleted tax id (of \file{delnodes.dmp}) is answered
    \code{NA}, as an unknown one is, with one warning of class
    \code{morvane_warning_deleted} that counts them (field \code{count}).}
}
\value{
  A character vector of ranks (\code{taxon_rank}) or an integer vector of
  parent tax ids (\code{taxon_parent}), one element per tax id. The root is
  its own parent, as in \file{nodes.dmp}.
}
\seealso{\code{\link{taxon_lineage}} for every ancestor,
  \code{\link{taxon_ranks}} for the ancestors of chosen ranks.}
\examples{
taxonomy <- read_taxonomy(system.file("extdata", "nodes.dmp", package = "morvane"))
taxon_rank(taxonomy, c(562, 561, 2, 1, 123456789))
taxon_parent(taxonomy, c(562, 561, 2, 1, 123456789))
}

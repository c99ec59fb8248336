\name{taxon_current}
\alias{taxon_current}
\title{The current tax id of each tax id}
\description{
Maps tax ids to the ones the taxonomy holds now: a tax id of the taxonomy
stays as it is, a tax id that \file{merged.dmp} merged into another maps to
that one, and a deleted or unknown tax id gives \code{NA}.
}
\usage{
taxon_current(x, tax_ids)
}
\arguments{
  \item{x}{a taxdump from \code{\link{read_taxdump}}, or a taxonomy from
    \code{\link{read_taxonomy}} (which knows no merged tax ids).}
  \item{tax_ids}{tax ids: a vector of whole numbers; \code{NA} gives
    \code{NA}.}
}
\value{
An integer vector as long as \code{tax_ids}: each one's current tax id, or
\code{NA} when it is deleted, unknown or \code{NA}, or merged into a tax id
that the taxonomy does not hold.
}
\details{
No warning is given: this is the function to call to see which tax ids are
merged, for instance
\code{which(taxon_current(x, ids) != ids)}.
}
\seealso{
\code{\link{read_taxdump}}.
}
\examples{
taxdump <- read_taxdump(system.file("extdata", "taxdump.tar.gz", package = "morvane"))
taxdump$merged
taxdump$deleted
taxon_current(taxdump, c(562, 12, 100, 7, 999999, NA))
}

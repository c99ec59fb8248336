\name{taxon_lineage_table}
\alias{taxon_lineage_table}
\title{Lineages as one table}
\description{
  The lineage of each taxon as rows of one tidy table: one row per level,
  from the root down to the taxon, with its tax id, rank and name.
}
\usage{
taxon_lineage_table(x, tax_ids)
}
\arguments{
  \item{x}{a taxonomy from \code{\link{read_taxonomy}}, or a taxdump from
    \code{read_taxdump()}.}
  \item{tax_ids}{tax ids: a vector of whole numbers. With a taxdump, a
    merged tax id is answered for its replacement, with a warning. A deleted tax id (of \file{delnodes.dmp}) is answered
    \code{NA}, as an unknown one is, with one warning of class
    \code{morvane_warning_deleted} that counts them (field \code{count}).}
}
\value{
  A data frame: \code{query} (the tax id asked for, as given), \code{level}
  (1 for the root), \code{tax_id}, \code{rank}, and \code{name} (the
  scientific name) where \code{x} is a taxdump with names; each query's
  rows root first, the queries in the order given. \code{NA} and a tax id
  that is not a node give one row of \code{NA}.
}
\details{
  The same lineages as \code{\link{taxon_lineage}}, built together one tree
  level per round; the table suits \code{merge()}, \code{subset()} and
  data.table work better than a list.
}
\seealso{\code{\link{taxon_lineage}}, \code{\link{taxon_ranks}}.}
\examples{
td <- read_taxdump(system.file("extdata", package = "morvane"))
taxon_lineage_table(td, c(562, 9606))
}

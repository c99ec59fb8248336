\name{taxon_children}
\alias{taxon_children}
\title{Children of taxa}
\description{
  The taxa right below each taxon, as one table.
}
\usage{
taxon_children(x, tax_ids)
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
  A data frame with one row per child: \code{query} (the tax id asked for,
  as given), \code{tax_id}, \code{rank}, and \code{name} (the scientific
  name) where \code{x} is a taxdump with names. The children of each tax
  id come in the order of their lines in \file{nodes.dmp}, the tax ids in
  the order given. A taxon without children has no row; \code{NA} and a tax
  id that is not a node have one row of \code{NA}.
}
\details{
  The first call on a taxonomy makes a table of every node's children
  (about 12 bytes per node), kept with it for later calls; each call then
  costs in proportion to the children it gives.
}
\seealso{\code{\link{taxon_descendants}} for the whole subtree,
  \code{\link{taxon_parent}} for the way up.}
\examples{
td <- read_taxdump(system.file("extdata", package = "morvane"))
taxon_children(td, c(543, 561, 562))
}

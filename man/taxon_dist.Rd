\name{taxon_dist}
\alias{taxon_dist}
\title{Taxonomic distances among taxa}
\description{
  Computes the distance of every pair among a set of taxa of a taxonomy tree
  from the depths of the two taxa and of their lowest common ancestor, as a
  \code{\link[stats]{dist}} object.
}
\usage{
taxon_dist(x, tax_ids, method = c("path", "half_path", "relative", "inverse_lca"),
           as_names = has_names(x), taxonomy)
}
\arguments{
  \item{x}{a taxonomy tree from \code{\link{read_taxonomy}}, or a
    taxdump from \code{read_taxdump()} (a merged tax id is then answered for
    its replacement, with a warning; a deleted one, whose distances are
    \code{NA} as those of an unknown one, is counted in one warning of
    class \code{morvane_warning_deleted}).}
  \item{tax_ids}{tax ids of the taxa: a vector of whole numbers (integer or
    double). The same tax id may occur more than once. An \code{NA}, or a tax
    id that is not a node of \code{taxonomy}, is a missing taxon.}
  \item{method}{the distance, one of the names below.}
  \item{as_names}{\code{TRUE} (the default where \code{x} is a taxdump with
    names) to label the taxa by scientific name, so that
    \code{plot(hclust(d))} reads; \code{FALSE} for their tax ids as given.
    A taxon without a name keeps its tax id.}
  \item{taxonomy}{the former name of \code{x}; it still works, with a
    warning of class \code{morvane_warning_deprecated}.}
}
\details{
  With \eqn{t} and \eqn{u} the depths of two taxa and \eqn{v} the depth of
  their lowest common ancestor (the root has depth 1):
  \describe{
    \item{\code{"path"}}{the number of edges on the path between the two
      taxa, \eqn{t + u - 2v}.}
    \item{\code{"half_path"}}{half of it, \eqn{(t + u - 2v) / 2}.}
    \item{\code{"relative"}}{the path length relative to the sum of the
      depths, \eqn{1 - 2v / (t + u)}, between 0 and 1.}
    \item{\code{"inverse_lca"}}{\eqn{1 / v}, small for taxa whose common
      ancestor lies deep in the tree.}
  }
  A taxon has distance 0 from itself under every method. The pairs of a
  missing taxon are \code{NA}.

  The work grows with the square of the number of taxa; the result holds
  \eqn{n(n - 1)/2} doubles (about 400 MB for 10,000 taxa).
}
\value{
  A \code{"dist"} object of size \code{length(tax_ids)}, labelled with the
  taxa's names or tax ids (\code{as_names}), with the method's name in
  attribute \code{"method"}.
}
\seealso{\code{\link{read_taxonomy}}; \code{\link[stats]{hclust}} to cluster
  the taxa.}
\examples{
taxonomy <- read_taxonomy(system.file("extdata", "nodes.dmp", package = "morvane"))

# E. coli, Salmonella enterica, Homo sapiens, baker's yeast, and E. coli again
ids <- c(562, 28901, 9606, 4932, 562)
taxon_dist(taxonomy, ids)
taxon_dist(taxonomy, ids, method = "relative")

# An unknown tax id is a missing taxon
taxon_dist(taxonomy, c(562, 9606, 123456789))

plot(hclust(taxon_dist(taxonomy, ids)))

# Labelled by name from a taxdump
td <- read_taxdump(system.file("extdata", package = "morvane"))
plot(hclust(taxon_dist(td, ids)))
}
\keyword{cluster}

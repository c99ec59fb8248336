\name{taxon_names}
\alias{taxon_names}
\title{Scientific names of taxa}
\description{
Gives the scientific name of each tax id from a name index.
}
\usage{
taxon_names(index, tax_ids)
}
\arguments{
  \item{index}{a name index made by \code{\link{name_index}}, or a taxdump
    with names.}
  \item{tax_ids}{tax ids: whole numbers given as integer or double, as a
    character vector (such as \code{"562"}) or as a factor of such labels;
    \code{NA} is allowed.}
}
\value{
A character vector as long as \code{tax_ids}: the scientific name of each tax
id, the first one in file order when there are several, and \code{NA} when
the tax id is \code{NA} or has no scientific name in the index. For a
taxdump, a merged tax id is answered for the tax id it was merged into, with
a warning.
}
\seealso{
\code{\link{name_index}}, \code{\link{find_taxa}}.
}
\examples{
index <- name_index(system.file("extdata", "names.dmp", package = "morvane"))
taxon_names(index, c(562, 9606, 4932, 123456789))
taxon_names(index, c("562", "9606"))

# the scientific names of the taxa found by a common name
taxon_names(index, find_taxa(index, "human")$tax_id)
}

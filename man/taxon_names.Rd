\name{taxon_names}
\alias{taxon_names}
\title{Scientific names of taxa, or all their names}
\description{
Gives the scientific name of each tax id from a name index, or, with
\code{all = TRUE}, every name of each tax id (synonyms, common names and
the others) as a table.
}
\usage{
taxon_names(x, tax_ids, all = FALSE, index)
}
\arguments{
  \item{x}{a name index made by \code{\link{name_index}}, or a taxdump
    with names.}
  \item{tax_ids}{tax ids: whole numbers given as integer or double, as a
    character vector (such as \code{"562"}) or as a factor of such labels;
    \code{NA} is allowed.}
  \item{all}{\code{FALSE} (the default) for the scientific name of each
    tax id; \code{TRUE} for all its names, as a data frame.}
  \item{index}{the old name of \code{x}: it still works, with a warning
    of class \code{morvane_warning_deprecated}, and will be removed.}
}
\value{
A character vector as long as \code{tax_ids}: the scientific name of each tax
id, the first one in file order when there are several, and \code{NA} when
the tax id is \code{NA} or has no scientific name in the index. For a
taxdump, a merged tax id is answered for the tax id it was merged into, with
a warning, and a deleted tax id (of \file{delnodes.dmp}) is answered
\code{NA}, as an unknown one is, with one warning of class
\code{morvane_warning_deleted} that counts them (field \code{count}); so
with \code{all = TRUE}.

With \code{all = TRUE}, a data frame with the columns \code{tax_id} (as
asked, merged ones replaced), \code{name} and \code{scientific} (logical),
one row per name of each tax id, in the order of \code{tax_ids} and, for
one tax id, in the order of \file{names.dmp}; a tax id without names (or
\code{NA}) has one row of \code{NA}. The index keeps whether a name is
scientific, not its class (synonym, common name, ...): for the classes, read
the file with \code{\link{read_dmp}}. The first call for an index sorts its
names by tax id (a fifth of a second for four million names), later calls
reuse that order.
}
\seealso{
\code{\link{name_index}}, \code{\link{find_taxa}}.
}
\examples{
index <- name_index(system.file("extdata", "names.dmp", package = "morvane"))
taxon_names(index, c(562, 9606, 4932, 123456789))
taxon_names(index, c("562", "9606"))

# every name of E. coli and of yeast
taxon_names(index, c(562, 4932), all = TRUE)

# the scientific names of the taxa found by a common name
taxon_names(index, find_taxa(index, "human")$tax_id)
}

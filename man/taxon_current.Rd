\name{taxon_current}
\alias{taxon_current}
\title{The current tax id of each tax id}
\description{
Maps tax ids to the ones the taxonomy holds now: a tax id of the taxonomy
stays as it is, a tax id that \file{merged.dmp} merged into another maps to
that one, and a deleted or unknown tax id gives \code{NA}.
}
\usage{
taxon_current(x, tax_ids, status = FALSE)
}
\arguments{
  \item{x}{a taxdump from \code{\link{read_taxdump}}, or a taxonomy from
    \code{\link{read_taxonomy}} (which knows no merged tax ids).}
  \item{tax_ids}{tax ids: a vector of whole numbers; \code{NA} gives
    \code{NA}.}
  \item{status}{\code{TRUE} or \code{FALSE}: whether to say, for each tax id,
    why it maps as it does.}
}
\value{
An integer vector as long as \code{tax_ids}: each one's current tax id, or
\code{NA} when it is deleted, unknown or \code{NA}, or merged into a tax id
that the taxonomy does not hold.

With \code{status = TRUE}, a data frame with one row per tax id: \code{tax_id}
(as given), \code{current} (as above) and \code{status}: \code{"current"} (a
node of the taxonomy), \code{"merged"} (merged into the node \code{current}),
\code{"deleted"} (listed in \file{delnodes.dmp}) or \code{"unknown"} (\code{NA},
a tax id the dump does not know, or one merged into a tax id that is not a
node).
}
\details{
A tax id that is a node of the taxonomy is current, whatever
\file{merged.dmp} says: \code{\link{read_taxdump}} drops the entries that
merge a node, with a warning, so that every function answers such a tax id
for itself.

No warning is given here: this is the function to call to see which tax ids are
merged, for instance
\code{which(taxon_current(x, ids) != ids)}.
}
\seealso{
\code{\link{read_taxdump}}.
}
\examples{
nodes <- system.file("extdata", "nodes.dmp", package = "morvane")
dir <- tempfile()
dir.create(dir)
file.copy(nodes, dir)
cat("12\t|\t562\t|\n", file = file.path(dir, "merged.dmp"))
cat("7\t|\n", file = file.path(dir, "delnodes.dmp"))
taxdump <- read_taxdump(dir)
taxon_current(taxdump, c(562, 12, 7, 999999, NA))
taxon_current(taxdump, c(562, 12, 7, 999999, NA), status = TRUE)
unlink(dir, recursive = TRUE)
}

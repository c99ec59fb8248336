\name{taxdump_changes}
\alias{taxdump_changes}
\alias{taxon_update}
\title{What changed between two releases of a taxonomy, and what old tax ids stand for now}
\description{
\code{taxdump_changes()} compares two releases of one taxonomy (two of
NCBI's monthly dumps, or two builds of \code{\link{read_lineages}} chained by
\code{previous}) and gives one row per changed tax id and kind of change.
\code{taxon_update()} answers tax ids of the older release for the newer one:
current, merged into what, deleted (with the name and lineage it had and its
nearest ancestor that is still there), or unknown.
}
\usage{
taxdump_changes(x, new)
taxon_update(x, tax_ids, new)
}
\arguments{
  \item{x}{the older release, a taxdump (\code{\link{read_taxdump}},
    \code{\link{read_lineages}}, \code{\link{open_taxdump}}).}
  \item{new}{the newer release, a taxdump.}
  \item{tax_ids}{tax ids of the older release (whole numbers, as numbers or
    text; \code{NA} allowed).}
}
\value{
\code{taxdump_changes()}: a data frame sorted by tax id and kind, with
columns \code{tax_id}; \code{change}, a factor of the kinds below (in this
order); \code{old} and \code{new}, the values before and after, as text:
\describe{
  \item{added}{a node of \code{new} only, never merged nor deleted in
    \code{x}: \code{new} is its name.}
  \item{deleted}{a node of \code{x} that \code{new} neither holds nor merges
    into a node: \code{old} is its name.}
  \item{merged}{a node of \code{x} that \code{new} merges into a node:
    \code{old} its name, \code{new} the tax id it was merged into.}
  \item{revived}{a node of \code{new} that \code{x} had merged or deleted:
    \code{old} is \code{"merged into <tax id>"} or \code{"deleted"},
    \code{new} its name.}
  \item{renamed}{its scientific name changed: the two names (only where
    both releases hold names).}
  \item{rank changed}{the two ranks.}
  \item{moved}{its parent changed: the two parents' tax ids.}
  \item{lineage changed}{a taxon of both releases with an ancestor (in
    \code{new}) that is renamed, of another rank or moved: its two lineages,
    the scientific names from below the root down to it joined by
    \code{"; "}.}
}
A tax id may have several rows (renamed and moved). Two releases alike give
no rows.

\code{taxon_update()}: a data frame with a row per tax id: \code{tax_id};
\code{status}, one of \code{"current"} (a node of \code{new}),
\code{"merged"} (\code{new} merges it into a node, or it was merged in
\code{x} into a taxon that is current or merged in \code{new}),
\code{"deleted"} (a taxon of \code{x} that is gone, or listed in
\code{new}'s deleted tax ids) and \code{"unknown"} (neither release knows it,
or \code{NA}); \code{current}, its tax id in \code{new}; \code{name}, its
scientific name in \code{new}, or for a deleted taxon the one it had in
\code{x}; \code{lineage}, for a deleted taxon of \code{x}, its lineage there
(as \code{taxdump_changes()} writes it); \code{ancestor}, for those, the tax
id in \code{new} of its nearest ancestor that is still there.
}
\details{
Both work per column over whole releases: at NCBI's scale a comparison of two
releases takes about as long as reading one with \code{\link{read_taxdump}}
(see \file{bench/README.md}). The scientific names of large releases are
compared by forked child processes where R can fork, as many as the cores
allow, one for each 650,000 tax ids, at most \code{getOption("morvane.cores")} where it is set
(\code{1}: none).
}
\seealso{
\code{\link{taxon_current}} for the tax ids of one release;
\code{\link{read_lineages}} for chains of builds.
}
\examples{
x <- read_taxdump(system.file("extdata", "taxdump.tar.gz", package = "morvane"))
dir <- tempfile()
write_taxdump(x, dir, tax_ids = c(562, 9606))
y <- read_taxdump(dir)
head(taxdump_changes(x, y))
taxon_update(x, c(562, 4932, 12), y)
unlink(dir, recursive = TRUE)
}

\name{taxon_profile}
\alias{taxon_profile}
\title{Counts of taxa rolled up the tree, per sample}
\description{
  From tax ids with counts (a classifier's reads per taxon, say) and
  optionally a sample per row, each taxon's own count and its clade count
  (itself and everything below it) per sample: for every taxon on the way
  to the root, or at one rank.
}
\usage{
taxon_profile(x, tax_ids, counts = NULL, samples = NULL, rank = NULL,
              as_names = has_names(x), matrix = FALSE)
}
\arguments{
  \item{x}{a taxonomy from \code{\link{read_taxonomy}}, or a taxdump from
    \code{\link{read_taxdump}} or \code{\link{open_taxdump}}.}
  \item{tax_ids}{tax ids: a vector of whole numbers, one per row. A
    row may repeat a sample and tax id: its counts are added.}
  \item{counts}{\code{NULL} (each row counts 1), or finite numbers of 0 or
    more, one per row. Rows of count 0 add nothing.}
  \item{samples}{\code{NULL} (one sample), or a vector or factor without
    \code{NA}, the sample of each row.}
  \item{rank}{\code{NULL}, every taxon on the way to the root; or one rank,
    such as \code{"genus"}: each row counts for its nearest ancestor of that
    rank (or itself), and rows with none (taxa above the rank, or in a
    lineage without it) for one unassigned row per sample.}
  \item{as_names}{whether to add a column of scientific names (needs a
    taxdump with names).}
  \item{matrix}{\code{TRUE} for a matrix of the clade counts, taxa by
    samples, instead of a data frame.}
}
\value{
  A data frame with a row per sample and taxon of nonzero clade count:
  \code{sample} (with \code{samples}, of their type), \code{tax_id},
  \code{name} (with \code{as_names}), \code{rank}, \code{count} (the rows
  of that very taxon) and \code{clade_count} (the rows of it and every
  taxon below it). Each sample's rows come in a depth-first order of the
  tree, so a taxon's lineage above it comes before it. With \code{rank},
  the unassigned row of a sample comes last, with \code{NA} for its tax
  id and rank, the name \code{"unassigned"}, and its whole count as its own.

  With \code{matrix = TRUE}, a numeric matrix of clade counts: a row per
  taxon (named by tax id, the unassigned row \code{"unassigned"}), in a
  depth-first order; a column per sample (the levels of a factor, all of
  them; the sorted distinct values otherwise; \code{"all"} without
  samples); 0 where a sample has none.

  Rows left out (below) are summed per sample, tax id and status in the
  attribute \code{"dropped"}: a data frame of \code{sample},
  \code{tax_id}, \code{status} (\code{"deleted"} or \code{"unknown"}) and
  \code{count}.
}
\details{
  With a taxdump, a merged tax id counts for the tax id that replaces it,
  with a warning of class \code{morvane_warning_merged}. Deleted tax ids
  (in delnodes.dmp), unknown ones and \code{NA} are left out of the
  profile, each kind with a warning (\code{morvane_warning_deleted},
  \code{morvane_warning_unknown}) and in the attribute \code{"dropped"}.

  The clade counts are found one tree level per round, from the deepest,
  over the taxa observed and their ancestors only, so that time and memory
  grow with them, never with the size of the tree: ten million rows over a
  hundred samples take seconds at NCBI's scale. Sums are exact for whole
  counts; other counts are summed in long double.
}
\seealso{\code{\link{taxon_lineage}}, \code{\link{taxon_ranks}},
  \code{\link{taxon_hits}}.}
\examples{
x <- read_taxdump(system.file("extdata", "taxdump.tar.gz", package = "morvane"))
# Reads per taxon in two samples: E. coli, Salmonella, human
reads <- data.frame(sample = c("gut", "gut", "gut", "skin"),
                    tax_id = c(562, 28901, 9606, 9606),
                    count = c(120, 30, 5, 80))
taxon_profile(x, reads$tax_id, reads$count, reads$sample)

# At the rank genus, as a matrix
taxon_profile(x, reads$tax_id, reads$count, reads$sample, rank = "genus",
              matrix = TRUE)
}

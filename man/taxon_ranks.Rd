\name{taxon_ranks}
\alias{taxon_ranks}
\title{Ancestors of chosen ranks}
\description{
  A table with one row per taxon and one column per rank, holding the
  taxon's ancestor of that rank (or the taxon itself, when it has the rank):
  the table of phylum, class, ..., genus, species that microbiome work needs.
}
\usage{
taxon_ranks(x, tax_ids, ranks = NULL, as_names = has_names(x), matrix = FALSE,
            fill = FALSE, names)
}
\arguments{
  \item{x}{a taxonomy from \code{\link{read_taxonomy}}, or a taxdump from
    \code{read_taxdump()}.}
  \item{tax_ids}{tax ids: a vector of whole numbers. With a taxdump, a
    merged tax id is answered for its replacement, with a warning. A deleted tax id (of \file{delnodes.dmp}) is answered
    \code{NA}, as an unknown one is, with one warning of class
    \code{morvane_warning_deleted} that counts them (field \code{count}).}
  \item{ranks}{a character vector of ranks, or \code{NULL} for the major
    ranks that the taxonomy holds, from the top down: \code{"realm"},
    \code{"domain"}, \code{"superkingdom"} (older NCBI dumps have
    \code{"superkingdom"} where newer ones have \code{"domain"}, and
    \code{"realm"} for viruses), \code{"kingdom"}, \code{"phylum"},
    \code{"class"}, \code{"order"}, \code{"family"}, \code{"genus"},
    \code{"species"}, in any letter case (Greengenes writes
    \code{"Phylum"}, \code{"Class"}, \ldots), each column named as the
    taxonomy spells it. When the taxonomy lacks a top rank or one of phylum
    to species and holds ranks other than these (and \code{"no rank"} and
    \code{"clade"}), a warning names both: the ranks may be there under
    other names. A given rank is taken as the taxonomy spells it, and
    failing that in any letter case, and names its column as given; a rank
    that the taxonomy does not hold is an error that lists the ranks it
    holds. The warning is of class \code{morvane_warning_ranks}.}
  \item{as_names}{\code{TRUE} for scientific names, the default where
    \code{x} is a taxdump with names; \code{FALSE} for tax ids.
    \code{TRUE} needs a taxdump read with its \file{names.dmp}.}
  \item{matrix}{\code{TRUE} for a character matrix instead: one row per
    taxon, named by its tax id, one column per rank, as
    \code{phyloseq::tax_table()} takes it.}
  \item{fill}{what a name column holds for a rank that the lineage lacks,
    as for \code{\link{taxon_lineage_string}}: \code{FALSE} \code{NA};
    \code{TRUE} \code{"unclassified"}, the nearest name in a column to the
    left and the rank (\code{"unclassified Enterobacteriaceae genus"}),
    and \code{""} where no column to the left holds a name; or a string,
    written as it is. So the table goes into a phyloseq tax table or a
    data frame without \code{NA} ranks. Unknown tax ids stay \code{NA}.
    Needs \code{as_names = TRUE}.}
  \item{names}{the former name of \code{as_names}; it still works, with a
    warning of class \code{morvane_warning_deprecated}.}
}
\value{
  A data frame: column \code{tax_id} (the tax ids as given), then one column
  per rank, of scientific names or tax ids, \code{NA} where the lineage has
  no taxon of that rank (and in every column for \code{NA} or unknown tax
  ids). Should a lineage hold a rank twice, the lower taxon is given. With
  \code{matrix = TRUE}, the same without the \code{tax_id} column, as a
  character matrix with the tax ids as row names.
}
\seealso{\code{\link{taxon_lineage}}.}
\examples{
taxonomy <- read_taxonomy(system.file("extdata", "nodes.dmp", package = "morvane"))
taxon_ranks(taxonomy, c(562, 28901, 9606, 4932))
taxon_ranks(taxonomy, c(562, 9606), ranks = c("family", "genus"))
taxon_ranks(taxonomy, c(562, 9606), matrix = TRUE)

# A tax table without gaps
td <- read_taxdump(system.file("extdata", package = "morvane"))
taxon_ranks(td, c(562, 9606, 4932), fill = TRUE, matrix = TRUE)
}

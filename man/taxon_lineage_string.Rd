\name{taxon_lineage_string}
\alias{taxon_lineage_string}
\title{Lineage strings as classifiers and other databases write them}
\description{
  For each taxon, its lineage as one string of chosen ranks: GTDB's and
  QIIME's \code{"d__Bacteria;p__Pseudomonadota;...;s__Escherichia coli"} by
  default, or any template of ranks such as
  \code{"{domain};{phylum};{species}"}.
}
\usage{
taxon_lineage_string(x, tax_ids, ranks = NULL, format = NULL, prefix = TRUE,
  fill = FALSE, sep = ";")
}
\arguments{
  \item{x}{a taxdump with names from \code{read_taxdump()}, or a taxonomy
    from \code{\link{read_taxonomy}} (which gives tax ids in place of
    names).}
  \item{tax_ids}{tax ids: a vector of whole numbers. With a taxdump, a
    merged tax id is answered for its replacement, with a warning. A deleted tax id (of \file{delnodes.dmp}) is answered
    \code{NA}, as an unknown one is, with one warning of class
    \code{morvane_warning_deleted} that counts them (field \code{count}).}
  \item{ranks}{the ranks of the fields, top down, in any letter case, as
    for \code{\link{taxon_ranks}}; \code{NULL} for GTDB's seven fields,
    \code{d__}, \code{p__}, \code{c__}, \code{o__}, \code{f__}, \code{g__},
    \code{s__}, of the ranks that the taxonomy holds: the top field is the
    domain (or superkingdom, in older NCBI dumps; realm where a lineage has
    one instead, as viruses in newer ones), and the kingdom only for a
    taxonomy without any of these (Greengenes, whose strings start with
    \code{k__}). Name the ranks to have more, such as NCBI's kingdoms
    (\code{c("superkingdom", "kingdom", "phylum", ...)}).}
  \item{format}{\code{NULL}, or a template whose fields in braces name ranks:
    \code{"{domain};{phylum};{genus} {species}"}. A field may be a rank
    name (in any letter case, as for \code{ranks}) or one letter: \code{k}
    kingdom, \code{p} phylum, \code{c} class, \code{o} order, \code{f}
    family, \code{g} genus, \code{s} species, \code{t} strain, \code{S}
    subspecies, and \code{K} the top rank the taxonomy holds (domain or
    superkingdom). The text around the fields is kept as it is; no prefixes
    are added. Give either \code{format} or \code{ranks}. A template that
    is not valid text (such as the byte \code{"\\xff"} in a UTF-8 session)
    is an error of class \code{morvane_error_argument}, as is such a
    \code{sep}, \code{prefix} or \code{fill}.}
  \item{prefix}{\code{TRUE} for each field's rank prefix: \code{r__} realm,
    \code{d__} domain or superkingdom, \code{k__} kingdom, \code{p__},
    \code{c__}, \code{o__}, \code{f__}, \code{g__}, \code{s__}, \code{t__}
    strain, and for another rank its name with two underscores;
    \code{FALSE} for none; or a character vector of one prefix per rank.}
  \item{fill}{what a field holds for a rank that the lineage lacks:
    \code{FALSE} nothing (\code{"s__"}); \code{TRUE} \code{"unclassified"},
    the nearest name above and the rank
    (\code{"s__unclassified Escherichia species"}; nothing when no field
    above holds a name); or a string, written as it is.}
  \item{sep}{the text between fields (without \code{format}).}
}
\value{
  A character vector as long as \code{tax_ids}, \code{NA} for \code{NA} and
  unknown tax ids. \code{\link{taxon_resolve}} reads such strings back.
}
\seealso{\code{\link{taxon_ranks}}, \code{\link{taxon_resolve}}.}
\examples{
dir <- tempfile()
dir.create(dir)
file.copy(system.file("extdata", c("nodes.dmp", "names.dmp"), package = "morvane"), dir)
dump <- read_taxdump(dir)
taxon_lineage_string(dump, c(562, 9606))
taxon_lineage_string(dump, 9606, ranks = c("superkingdom", "phylum", "family",
  "genus", "species"), fill = TRUE)
taxon_lineage_string(dump, c(562, 9606), format = "{K}; {f}; {s}")
}

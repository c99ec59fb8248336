\name{taxon_resolve}
\alias{taxon_resolve}
\title{Taxa of lineage strings}
\description{
  For each lineage string, as classifiers and other databases write them
  (\code{"d__Bacteria;p__Pseudomonadota;...;s__Escherichia coli"},
  \code{"k__Bacteria; p__Proteobacteria; ...; g__Escherichia; s__coli"}),
  the taxon of its deepest name that the taxdump knows, chosen among
  homonyms by the higher names of the string.
}
\usage{
taxon_resolve(x, lineages, sep = ";")
}
\arguments{
  \item{x}{a taxdump with names from \code{read_taxdump()}.}
  \item{lineages}{a character vector of lineage strings, or a factor (taken
    as its labels); \code{NA} allowed.}
  \item{sep}{the text between fields.}
}
\details{
  Each field is looked up as by \code{\link{find_taxa}(clean = TRUE)}: rank
  prefixes, underscores, brackets and quotes are no obstacle, and a field
  that names no taxon as written finds the longest leading run of its words
  that does (\code{"s__Bacillus sp. ABC123"} finds \code{Bacillus}). Empty
  fields (\code{"s__"}) are skipped, and so is a fill such as
  \code{"unclassified Escherichia species"} that names no taxon. A one-word
  species field after another field is read with the name before it, as
  Greengenes gives species (\code{"g__Escherichia; s__coli"}).

  The answer is the deepest field that names a taxon. When it names several
  (a genus name can exist in several kingdoms), the candidate whose lineage
  holds taxa of the most higher fields of the string wins; then one whose
  rank is the one its field's prefix names (\code{p__} phylum, \ldots; where
  Greengenes has a phylum and a class of one name); then one whose
  scientific name it is; then the smallest tax id. A choice that the
  higher fields and the prefix leave open is flagged as ambiguous.

  The higher fields are trusted over a deeper one that contradicts them,
  since classifiers are surer of a lineage's higher ranks than of its lower
  ones: when no taxon of the deepest field lies under (or is) a taxon of
  every field above it, as in \code{"k__Archaea; p__Firmicutes"}, that
  field is set aside and the next field up is tried, until one agrees with
  all the fields above it (the top field always does). The answer's
  \code{level} says which field was trusted, and \code{conflict} names the
  first field below it that was set aside, as written.

  The work is per distinct string and per distinct field: millions of
  strings that repeat a few thousand lineages take little more than a
  lookup of each string.
}
\value{
  A data frame with one row per string: \code{tax_id} (\code{NA} where no
  field names a taxon), \code{rank} (the taxon's rank in the taxonomy),
  \code{level} (the number of the field, from 1), \code{name} (the text that
  named it, after cleaning), \code{ambiguous} (logical) and \code{conflict}:
  the first field below the answer's that names a taxon outside the fields
  above it, as written in the string, or \code{NA}.
}
\seealso{\code{\link{taxon_lineage_string}} for the way out,
  \code{\link{find_taxa}}, \code{\link{clean_names}}.}
\examples{
dir <- tempfile()
dir.create(dir)
file.copy(system.file("extdata", c("nodes.dmp", "names.dmp"), package = "morvane"), dir)
dump <- read_taxdump(dir)
taxon_resolve(dump, c(
  paste0("d__Bacteria;p__Pseudomonadota;c__Gammaproteobacteria;o__Enterobacterales;",
    "f__Enterobacteriaceae;g__Escherichia;s__Escherichia coli"),
  "k__Bacteria; p__Proteobacteria; c__; o__; f__; g__Salmonella; s__",
  "Eukaryota;Metazoa;Homo_sapiens_neanderthalensis",
  "no such taxon",
  "d__Eukaryota;p__Pseudomonadota"))
# Round trip
taxon_resolve(dump, taxon_lineage_string(dump, c(562, 9606, 4932)))$tax_id
}

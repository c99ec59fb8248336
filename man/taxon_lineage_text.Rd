\name{taxon_lineage_text}
\alias{taxon_lineage_text}
\alias{write_lineages}
\title{Lineages as text}
\description{
  Each taxon's whole lineage as one string, the names (or tax ids) from the
  root down to the taxon joined by a separator; and the same lineages
  written to a file or connection, one line per tax id with the lineage's
  tax ids, the taxon's name and its rank.
}
\usage{
taxon_lineage_text(x, tax_ids, sep = ";", as_names = has_names(x), root = TRUE)

write_lineages(x, tax_ids, file, sep = ";", root = TRUE, columns = NULL,
  header = TRUE, na = "", chunk_size = 100000L)
}
\arguments{
  \item{x}{a taxonomy from \code{\link{read_taxonomy}}, or a taxdump from
    \code{\link{read_taxdump}} or \code{\link{open_taxdump}}.}
  \item{tax_ids}{tax ids: a vector of whole numbers. With a taxdump, a
    merged tax id is answered for its replacement, with the warning of
    \code{\link{taxon_lineage}}.}
  \item{sep}{the text between two names of a lineage: a single string,
    which may be empty; for \code{write_lineages()} without a tab or a line
    end.}
  \item{as_names}{\code{TRUE} for scientific names, \code{FALSE} for tax
    ids. The default gives names where \code{x} holds them (a taxdump read
    with its \file{names.dmp}).}
  \item{root}{\code{FALSE} to leave the root of the taxonomy (NCBI's
    \code{"root"}, tax id 1) out of every lineage.}
  \item{file}{a file path, or a connection. A path is written anew; a
    connection that is not open is opened in \code{"wb"} mode and closed at
    the end, one that is open is written to and left open (text-mode
    connections such as \code{stdout()} take the lines as text).}
  \item{columns}{the columns of each line, in their order: some of
    \code{"tax_id"} (the tax id as given), \code{"lineage"} (the lineage of
    names), \code{"lineage_tax_ids"} (that of tax ids), \code{"name"} (the
    taxon's scientific name) and \code{"rank"}. \code{NULL} gives all five,
    or, for \code{x} without names, the three without names.}
  \item{header}{\code{TRUE} for a first line of the column names.}
  \item{na}{the text of a field that has no value: a single string without
    a tab or a line end.}
  \item{chunk_size}{at most how many tax ids are written at a time, a whole
    number of 1 or more (a chunk also holds at most about 16 MB of lines);
    the memory that the lines take is in proportion to it.}
}
\value{
  \code{taxon_lineage_text()}: a character vector with one string per tax
  id, marked UTF-8 where it holds non-ASCII bytes. \code{NA}, deleted and
  unknown tax ids give \code{NA}. A taxon without a scientific name gives
  an empty field (\code{"a;;c"}), and the root alone, with \code{root =
  FALSE}, an empty string.

  \code{write_lineages()}: \code{file}, invisibly. Each line holds the
  fields of \code{columns}, separated by tabs; a tax id that is not a node
  has its given tax id (or \code{na} for \code{NA}) and \code{na} in the
  other fields. The lineage fields hold the very bytes of
  \code{taxon_lineage_text()} of the same arguments, names as the UTF-8
  bytes of \file{names.dmp}.
}
\details{
  No string is made per ancestor. Each lineage is written as bytes from
  the name pool of the name index (or the digits of the tax ids), the text
  of a taxon copied from the text of the taxon above it where lineages
  part, so that the taxa of one call share the work of their common upper
  lineages. \code{taxon_lineage_text()} makes the strings of about 16 MB
  of text at a time; the memory it uses beyond its result is about the
  size of the result at most. \code{write_lineages()} holds only the lines
  of one chunk at a time, beside the nodes of all the lineages. Where the
  lines are many (tens of MB) and R can fork, up to eight forked children
  (two under \code{R CMD check}, at most \code{getOption("morvane.cores")}
  where it is set, none where it is 1) each write a run of consecutive chunks to
  a file of their own in the temporary folder (\code{tempdir()}), one chunk
  at a time; the files are then appended to \code{file} in order and
  removed, so the temporary folder needs room for the lines once. Into a
  text connection, or where the temporary folder has no such room, the
  chunks are written one after the other in the calling process.

  Compared with the lineages of names of \code{\link{taxon_lineage}}
  followed by a \code{paste()} of each, it makes one string per taxon
  instead of one per ancestor, which is what makes the lineages of millions
  of taxa take seconds.
}
\seealso{\code{\link{taxon_lineage}} for the lineages as vectors;
  \code{\link{taxon_lineage_string}} for lineage strings of chosen ranks,
  as classifiers write them.}
\examples{
x <- read_taxdump(system.file("extdata", package = "morvane"))
taxon_lineage_text(x, c(562, 9606, NA))
taxon_lineage_text(x, 562, sep = "; ", root = FALSE)
taxon_lineage_text(x, 562, as_names = FALSE)
write_lineages(x, c(562, 9606), stdout())
}

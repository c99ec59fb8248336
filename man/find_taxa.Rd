\name{find_taxa}
\alias{find_taxa}
\title{Find taxa by name}
\description{
Looks names up in a name index and returns every taxon whose name equals
one of them, ignoring the case of the ASCII letters.
}
\usage{
find_taxa(index, names, clean = FALSE)
}
\arguments{
  \item{index}{a name index made by \code{\link{name_index}}, or a taxdump
    with names.}
  \item{names}{the names to look up: a character vector, or a factor (taken
    as its labels); \code{NA} elements are allowed and find nothing.}
  \item{clean}{\code{TRUE} to look the queries that find nothing up again
    after \code{\link{clean_names}} (first with only the rank prefix and
    the blanks removed, then in full) and then, for those that still find
    nothing, to look up the longest leading run of their words that finds
    a name: \code{"Escherichia coli K-12 substr. MG1655"} finds
    \code{"Escherichia coli"}, \code{"Bacillus sp. ABC123"}
    \code{"Bacillus"}.}
}
\details{
A name made of ASCII characters only finds the stored names that equal it
when the letters A to Z are taken as a to z; spaces and every other
character count as they stand. A name holding any other character (such as
\code{"B\\u00e4ckerhefe"}) finds the stored names that equal it exactly,
byte for byte in UTF-8; strings declared latin1 are converted to UTF-8
first.

Spaces and tabs at the start and end of a name are ignored, as they are
around every field of \file{names.dmp}: \code{" Homo sapiens "} finds
\code{"Homo sapiens"}. Blanks inside a name count.
}
\value{
A data frame with the columns \code{query} (the name looked up),
\code{tax_id} (integer), \code{name} (the name as the index stores it) and
\code{scientific} (logical: whether it is the taxon's scientific name). It
has one row per match, in the order of \code{names}, and the matches of one
query in the order of the index. The \code{query} column holds the names as
given, blanks included. A query that finds nothing has one row with
\code{NA} in the other three columns.

With \code{clean = TRUE}, two more columns: \code{matched}, the text that
was found (the query itself, or its cleaned and shortened text; \code{NA}
where nothing was found), and \code{dropped}, the words dropped from the end
of the cleaned text (\code{""} for none, \code{NA} where nothing was
found).
}
\seealso{
\code{\link{name_index}}, \code{\link{taxon_id}} for one tax id per name,
\code{\link{taxon_names}}.
}
\examples{
index <- name_index(system.file("extdata", "names.dmp", package = "morvane"))
find_taxa(index, c("escherichia COLI", " Human", "B\u00e4ckerhefe", "no such taxon"))
find_taxa(index, c("s__Escherichia_coli", "Escherichia coli K-12 substr. MG1655",
  "[Salmonella]"), clean = TRUE)
}

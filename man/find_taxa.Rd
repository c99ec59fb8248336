\name{find_taxa}
\alias{find_taxa}
\title{Find taxa by name}
\description{
Looks names up in a name index and returns every taxon whose name equals
one of them, ignoring the case of the ASCII letters; with
\code{max_distance}, a name that equals none also finds the names within
that many edits of it.
}
\usage{
find_taxa(x, names, max_distance = 0, clean = FALSE, within = NULL, index)
}
\arguments{
  \item{x}{a name index made by \code{\link{name_index}}, or a taxdump
    with names (a taxdump with its taxonomy as well for \code{within}).}
  \item{names}{the names to look up: a character vector, or a factor (taken
    as its labels); \code{NA} elements are allowed and find nothing.}
  \item{clean}{\code{TRUE} to look the queries that find nothing up again
    after \code{\link{clean_names}} (first with only the rank prefix and
    the blanks removed, then also without a final punctuation mark or the
    quotes around, then with everything but the underscores cleaned, then
    in full: Unicode spaces, curly quotes and punctuation at the end go as
    well; so that stored names that hold brackets, underscores or a final
    full stop, such as \code{"[Pseudomonas]"} or \code{"Bacillus sp."},
    are found as they are) and then, for those that still find
    nothing, to look up the longest leading run of their words that finds
    a name: \code{"Escherichia coli K-12 substr. MG1655"} finds
    \code{"Escherichia coli"}, \code{"Bacillus sp. ABC123"}
    \code{"Bacillus"}. The columns \code{matched} and \code{dropped} show
    what was looked up and which words were dropped.}
  \item{max_distance}{a whole number from 0 to 3: the largest number of
    edits between a name that has no exact match and the names it finds.
    0 (the default) looks for exact matches only.}
  \item{within}{\code{NULL} (the default), or tax ids of the clades the
    answers must lie in: one for all names, or one per name (\code{NA} for
    a name looked up everywhere). Needs a taxdump with names and taxonomy.
    A taxon lies in its own clade. Merged tax ids are taken for their
    replacements, with a warning; a tax id that is not in the taxonomy is an
    error.}
  \item{index}{the old name of \code{x}: it still works, with a warning
    of class \code{morvane_warning_deprecated}, and will be removed.}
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

With \code{max_distance} \eqn{k > 0}, a name that has an exact match finds
its exact matches only, as with \code{max_distance = 0}; a name without one
finds every stored name within \eqn{k} edits of it: insertions, deletions
and substitutions of one character, and transpositions of two neighbouring
characters, no character being edited twice (the optimal string alignment
distance, \code{method = "osa"} of \code{stringdist::stringdist()}). The
distance is counted in characters, the letters A to Z taken as a to z, and
the blanks around the name left out as above. The search is exact: no name
within \eqn{k} edits is ever missed. The search walks the sorted names as a
trie, so that names with a common start share its work; its tables are
built on the first such call for an index and kept with it (for NCBI's four
million names, a few seconds and some 100 MB); the calls after it reuse
them. The work grows quickly with \eqn{k}: 1 and 2 take about a millisecond a
name, 3 some ten times more. Names
and queries that are not valid UTF-8 are matched exactly only. Repeated
queries are searched once: a batch of many copies of a few names costs
about as much as those few names. A first search on an index of more than
about two million names says (a message of class
\code{morvane_message_fuzzy_build}) that it is building its tables.

With \code{within}, only the matches whose taxa lie in the name's clade
count: a name whose exact matches all lie elsewhere is looked up as a name
without any, so that with \code{max_distance} it finds the names within
\eqn{k} edits in its clade, and with \code{clean} its cleaned and shortened
texts are tried in turn. A name whose taxon is not in the taxonomy lies in
no clade.

\code{clean} and \code{max_distance} combine: a query that finds nothing as
given is looked up exactly after cleaning, then within \eqn{k} edits of its
cleaned text, then each shorter leading run of its words, exactly and then
within \eqn{k} edits, the longest first (a run is also tried without the
punctuation or quotes at its end; the runs of a name that holds
underscores of its own are tried first with them, exactly). So \code{"s__Coprococus_catus"}
finds \code{"Coprococcus catus"} at distance 1 rather than falling back to a
genus.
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
was found (the query itself, or its cleaned and shortened text; for a fuzzy
match the text whose edits found it; \code{NA} where nothing was found),
and \code{dropped}, the words dropped from the end of the cleaned text
(\code{""} for none, \code{NA} where nothing was found). A row whose
\code{dropped} is not empty names a taxon above the one the query names.
With \code{max_distance > 0}, a fifth column \code{distance} (integer)
gives the number of edits from the query to the name: 0 for exact matches
(and for a name with non-ASCII characters that differs from the query only
in the case of A to Z, which exact lookups tell apart), \code{NA} on a row
of \code{NA}. The fuzzy matches of a query come nearest
first, scientific names first among those at the same distance, then in the
order of the index.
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
find_taxa(index, c("Escherichia colli", "Eschericia coli", "Homo sapeins"),
  max_distance = 2)
find_taxa(index, "s__Escherichia_colli str. K-12", max_distance = 1, clean = TRUE)

# only the answers in a clade: Bacteria (2)
x <- read_taxdump(system.file("extdata", "taxdump.tar.gz", package = "morvane"))
find_taxa(x, c("Escherichia coli", "Homo sapiens"), within = 2)
}

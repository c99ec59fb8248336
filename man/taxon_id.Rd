\name{taxon_id}
\alias{taxon_id}
\title{One tax id per name}
\description{
Gives, for each name, the one taxon it stands for: the only tax id whose
names match it, or, when it matches names of several taxa, the only one of
them whose scientific name it matches.
}
\usage{
taxon_id(x, names, clean = FALSE, max_distance = 0, within = NULL)
}
\arguments{
  \item{x}{a name index made by \code{\link{name_index}}, or a taxdump with
    names.}
  \item{names}{the names to look up: a character vector, or a factor (taken
    as its labels); \code{NA} elements are allowed and find nothing.}
  \item{clean}{\code{TRUE} to look up names that find nothing as given
    again, cleaned and then shortened to their longest leading run of words
    that finds a name, as \code{\link{find_taxa}(clean = TRUE)} does.
    A name found only once words were dropped from its end stands for a
    taxon above the one it names: one warning (class
    \code{morvane_warning_dropped}) counts such names and shows a few.}
  \item{max_distance}{a whole number from 0 to 3: a name without an exact
    match takes the one tax id of its nearest names within that many edits,
    as \code{\link{find_taxa}(max_distance =)} finds them. 0, the default,
    takes exact matches only.}
  \item{within}{\code{NULL}, or tax ids of the clades the answers must lie
    in, one or one per name, as for \code{\link{find_taxa}}; needs a
    taxdump with names and taxonomy.}
}
\details{
Names are matched as by \code{\link{find_taxa}}: ASCII letters in any case,
other characters exactly, and spaces and tabs around a name ignored (no
stored name begins or ends with one).

A name that matches names of several taxa, none of them or more than one of
them by its scientific name, gets \code{NA}; one warning (class
\code{morvane_warning_ambiguous}) counts such names. \code{find_taxa()}
shows all their matches. With \code{max_distance}, the matches of a name
without an exact one are its nearest: the names at the smallest distance
found, and the rule above picks among their taxa.

Dropping words is never silent: \code{"Escherichia coli K-12"} with
\code{clean = TRUE} gives the species \code{562} with the warning, and
\code{"Escherichia coli."}, \code{"Escherichia coli"} followed by a
no-break space, or the name in curly quotes give 562 without one, since
cleaning removes those before any word is dropped.
}
\value{
An integer vector as long as \code{names}: a tax id, or \code{NA} for a name
that matches nothing, for \code{NA}, and for a name that no single taxon can
claim.
}
\seealso{
\code{\link{find_taxa}} for every match, \code{\link{taxon_names}} for the
way back.
}
\examples{
index <- name_index(system.file("extdata", "names.dmp", package = "morvane"))
taxon_id(index, c("Escherichia coli", " human ", "E. COLI", "B\u00e4ckerhefe",
  "no such taxon", NA))

# as other databases write them
taxon_id(index, c("g__Escherichia", "s__Homo_sapiens", "Escherichia coli O157:H7"),
  clean = TRUE)

# misspelled, or in a clade
taxon_id(index, "Escherichia colli", max_distance = 1)
x <- read_taxdump(system.file("extdata", "taxdump.tar.gz", package = "morvane"))
taxon_id(x, c("Escherichia coli", "Homo sapiens"), within = 2759)

# from a factor column of a table
taxon_id(index, factor(c("Homo sapiens", "Bacteria", "Homo sapiens")))
}

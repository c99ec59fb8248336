\name{taxon_id}
\alias{taxon_id}
\title{One tax id per name}
\description{
Gives, for each name, the one taxon it stands for: the only tax id whose
names match it, or, when it matches names of several taxa, the only one of
them whose scientific name it matches.
}
\usage{
taxon_id(x, names, clean = FALSE)
}
\arguments{
  \item{x}{a name index made by \code{\link{name_index}}, or a taxdump with
    names.}
  \item{names}{the names to look up: a character vector, or a factor (taken
    as its labels); \code{NA} elements are allowed and find nothing.}
  \item{clean}{\code{TRUE} to look up names that find nothing as given
    again, cleaned and then shortened to their longest leading run of words
    that finds a name, as \code{\link{find_taxa}(clean = TRUE)} does.}
}
\details{
Names are matched as by \code{\link{find_taxa}}: ASCII letters in any case,
other characters exactly, and spaces and tabs around a name ignored (no
stored name begins or ends with one).

A name that matches names of several taxa, none of them or more than one of
them by its scientific name, gets \code{NA}; one warning counts such names.
\code{find_taxa()} shows all their matches.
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

# from a factor column of a table
taxon_id(index, factor(c("Homo sapiens", "Bacteria", "Homo sapiens")))
}

\name{clean_names}
\alias{clean_names}
\title{Names as other databases write them, made plain}
\description{
  Turns names as GTDB, SILVA, Greengenes, QIIME, tree tip labels and
  spreadsheets write them into plain taxon names: rank prefixes, underscores,
  surrounding brackets and quotes (straight or curly), Unicode spaces,
  punctuation at the end, and repeated blanks removed.
}
\usage{
clean_names(x)
}
\arguments{
  \item{x}{a character vector, or a factor (taken as its labels); \code{NA}
    stays \code{NA}.}
}
\details{
  In this order: no-break, thin, ideographic and the other Unicode spaces
  become plain spaces, and those of no width (and a byte order mark) go;
  curly and angle quotes become straight ones; blanks around the name go; brackets or quotes around the
  whole name (\code{[Clostridium]}, \code{"Homo sapiens"}, \code{'...'},
  \code{(...)}) go; a rank prefix of one or two letters and two underscores
  (\code{d__}, \code{k__}, \code{sk__}, \code{p__}, \ldots, \code{s__},
  \code{t__}), or SILVA's \code{D_0__} to \code{D_14__}, goes, with blanks
  after it (\code{"k__ Bacteria"}); underscores become spaces; runs of
  spaces and tabs become one space; brackets or quotes around the result go
  again (\code{"g__[Clostridium]"}); full stops, commas, semicolons,
  colons, question and exclamation marks and an ellipsis at the end go,
  inside or outside the quotes (\code{"Escherichia coli."}). Brackets
  around part of a name, as in
  \code{"[Ruminococcus] gnavus"}, stay: NCBI writes such names so.

  A prefix alone (\code{"s__"}) gives the empty string. Each distinct
  string is cleaned once.

  \code{find_taxa(clean = TRUE)} and \code{taxon_id(clean = TRUE)} apply this
  to the queries that miss as given, and look up ever shorter leading runs
  of words of those that still miss; everything above happens before any
  word is dropped, so that a species written with a final full stop or a
  no-break space is found as the species.
}
\value{A character vector as long as \code{x}.}
\seealso{\code{\link{find_taxa}}, \code{\link{taxon_resolve}}.}
\examples{
clean_names(c("d__Bacteria", "k__ Bacteria", "s__Escherichia_coli",
  "[Clostridium]", "\"Homo sapiens\"", "D_5__Escherichia", "s__",
  "Escherichia coli.", "\u201cHomo sapiens\u201d", "Homo\u00a0sapiens"))
}

\name{read_dmp}
\alias{read_dmp}
\title{Read a taxonomy dump table into typed columns}
\description{
Reads a table in the dump format of the NCBI Taxonomy (fields separated by a
tab, a bar and a tab; lines ending in a tab and a bar), such as
\file{names.dmp} or \file{nodes.dmp}, into a data frame with one column per
kept field.
}
\usage{
read_dmp(file, types, col_names = NULL)
}
\arguments{
  \item{file}{path of the dump file, a single string. A leading \code{~} is
    expanded.
    The file may be compressed with gzip, bzip2 or xz, recognised by its
    first bytes whatever its name, or be a pipe or FIFO: such input is read
    through a temporary copy, removed afterwards. An archive (tar, zip) or
    a zstd-compressed file is an error; read a dump archive with
    \code{\link{read_taxdump}}.}
  \item{types}{the type of each field, in field order: a character vector of
    \code{"integer"}, \code{"character"} and \code{"skip"}, or the same as
    the integer codes \code{1}, \code{2} and \code{0}. Fields beyond the last
    type are ignored. At least one field must be kept.}
  \item{col_names}{names of the kept columns, one per field that is not
    skipped: a character vector without \code{NA}, empty or duplicated names.
    By default \code{V1}, \code{V2}, \ldots}
}
\details{
Every line of the file is one row; blank lines are not rows. Fields are
trimmed of the spaces and tabs around them.

An integer field that is empty, missing (the line is too short) or not a
whole decimal number gives \code{NA}; numbers beyond the range of R's
integers are clamped to 2147483647, and -2147483648 and below read as
\code{NA}. A character field is read as it stands, its bytes declared UTF-8;
an empty or missing character field gives the empty string, never
\code{NA}.
}
\value{
A data frame with one column per kept field, in field order, and one row per
line of the file.
}
\seealso{
\code{\link{name_index}} for looking up names of \file{names.dmp}.
}
\examples{
file <- system.file("extdata", "names.dmp", package = "morvane")
names_dmp <- read_dmp(file, c("integer", "character", "skip", "character"),
  col_names = c("tax_id", "name", "class"))
head(names_dmp)

nodes <- system.file("extdata", "nodes.dmp", package = "morvane")
str(read_dmp(nodes, c(1, 1, 2)))
}

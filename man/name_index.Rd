\name{name_index}
\alias{name_index}
\alias{print.morvane_name_index}
\title{Build a name index from names.dmp}
\description{
Reads \file{names.dmp} and builds an index that maps names to tax ids,
ignoring the case of the ASCII letters, for \code{\link{find_taxa}} and
\code{\link{taxon_names}}.
}
\usage{
name_index(file, skip_classes = NULL)

\method{print}{morvane_name_index}(x, ...)
}
\arguments{
  \item{file}{path of a \file{names.dmp} file, a single string. Each line
    holds a tax id, a name, a unique name and a name class; lines with fewer
    fields are ignored. A file of which no name is scientific and whose
    first lines hold no name class in their fourth field (such as
    \file{nodes.dmp}) is refused as not looking like \file{names.dmp}.
    The file may be compressed with gzip, bzip2 or xz, recognised by its
    first bytes whatever its name, or be a pipe or FIFO: such input is read
    through a temporary copy, removed afterwards. An archive (tar, zip) or
    a zstd-compressed file is an error; read a dump archive with
    \code{\link{read_taxdump}}.}
  \item{skip_classes}{name classes to leave out, such as
    \code{"authority"}: a character vector without \code{NA}, or
    \code{NULL} to keep every name. Classes are compared exactly, letter case
    included. Classes that no line of the file holds (a misspelt
    \code{"synonyms"}, or \code{"Authority"}) leave nothing out: they are
    named in one warning of class \code{morvane_warning_skip_classes}, which
    lists the classes the file holds and carries the absent ones as
    \code{classes}.}
  \item{x}{a name index.}
  \item{...}{ignored.}
}
\details{
Every kept name is stored once, as the file gives it. Names made of ASCII
characters only are sorted so that they can be found quickly whatever the
case of their letters; names holding other characters are kept apart and
found by exact comparison. A name is scientific when its class is exactly
\code{"scientific name"}.

A tax id field is read as a decimal number at the start of the field: a
field that does not start with digits reads as 0, and a number beyond 32
bits as 2147483647 (or \code{NA} below the range). Such names are kept with
those values, and one warning of classes \code{morvane_warning_tax_id} and
\code{morvane_warning_input} counts them (\code{count}) and shows a few of
the values, since no taxonomy holds those tax ids.

The index is checked when it is built and then kept locked, so that each
lookup only checks that it still has that form. An index saved and read back
in another session (with \code{saveRDS()} or in a workspace), or sent to the
workers of a \pkg{parallel} cluster, is checked in full the first time it is
used there: its names must lie in its name pool and stand in name order. A
copy that fails is refused with an error; build it again with
\code{name_index()}. Lookup tables derived from the names are made the first
time a function needs them and are not saved with the index.

To base functions the index is a list of one element (\code{length()} is 1,
\code{str()} and \code{summary()} show that list); \code{print()} gives the
number of names.
}
\value{
\code{name_index()} returns an object of class \code{"morvane_name_index"}:
a list of the index's seven vectors (\code{tax_id}, \code{scientific},
\code{offset}, \code{pool}, \code{na_tax_id}, \code{na_scientific},
\code{na_offset}), \code{file}, the file it was read from (a label that may
be changed), and \code{seal}, which keeps the vectors sealed: every function
refuses an index whose vectors were changed. An index restored by
\code{readRDS()} or sent to a cluster worker is checked in full on its first
use (about 0.6 microseconds a name), and then answers at full speed.
Its \code{print} method shows the number of names, ASCII and non-ASCII, and
the size of the name pool in bytes.
}
\seealso{
\code{\link{find_taxa}}, \code{\link{taxon_id}}, \code{\link{taxon_names}}.
}
\examples{
file <- system.file("extdata", "names.dmp", package = "morvane")
index <- name_index(file)
index

# without the authorities
name_index(file, skip_classes = "authority")
}

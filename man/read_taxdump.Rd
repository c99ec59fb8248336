\name{read_taxdump}
\alias{read_taxdump}
\alias{print.morvane_taxdump}
\title{Read a whole taxonomy dump from its folder or archive}
\description{
Reads the tables of a taxonomy dump in the NCBI Taxonomy dump format, as
downloaded (\file{taxdump.tar.gz}, \file{taxdmp.zip}) or unpacked into a
folder: the tree of \file{nodes.dmp}, the name index of \file{names.dmp},
and the merged and deleted tax ids of \file{merged.dmp} and
\file{delnodes.dmp}.
}
\usage{
read_taxdump(path, names = TRUE, skip_classes = NULL)

\method{print}{morvane_taxdump}(x, ...)
}
\arguments{
  \item{path}{a single string: the path of a folder that holds
    \file{nodes.dmp} and, each optionally, \file{names.dmp},
    \file{merged.dmp} and \file{delnodes.dmp}; or of an archive of them, a
    tar file (uncompressed, or compressed with gzip, bzip2 or xz) or a zip
    file. The kind of archive is recognised by its first bytes, whatever
    its name. In an archive the tables may also be in a folder. A leading
    \code{~} is expanded.}
  \item{names}{\code{TRUE} to build the name index of \file{names.dmp},
    \code{FALSE} to leave it out (it takes most of the time and memory).}
  \item{skip_classes}{name classes to leave out of the name index, as in
    \code{\link{name_index}}.}
  \item{x}{a taxdump.}
  \item{...}{ignored.}
}
\details{
From an archive only the four tables are extracted, into a temporary
folder that is removed when the call ends, whether it succeeds or not. The
tar program is the one named by the environment variable \env{TAR}, or the
system's \command{tar}; R's own reader when \env{TAR} is
\code{"internal"} or there is none. GNU \command{tar} runs in the
background, and each table is read as soon as it is unpacked, while
\command{tar} unpacks the next. Other tar programs are run through
\code{\link[utils]{untar}}, and zip archives are read with
\code{\link[utils]{unzip}}. A truncated or corrupt archive is an error
that says so.

Where a table is listed more than once, in different folders of an
archive, the one nearest the top is read.

A merged tax id whose replacement was merged in turn maps to the end of
that chain, so that every new tax id in \code{merged} is one that was not
merged.

Functions that take a taxonomy or a name index also take a taxdump, and
answer a merged tax id for its replacement, with a warning that counts
them.
}
\value{
An object of class \code{"morvane_taxdump"}, a list of
\item{taxonomy}{the taxonomy of \file{nodes.dmp}, as
  \code{\link{read_taxonomy}} makes it;}
\item{names}{the name index of \file{names.dmp}, as \code{\link{name_index}}
  makes it, or \code{NULL} without \file{names.dmp} or with
  \code{names = FALSE};}
\item{merged}{a data frame of integer columns \code{old_tax_id} and
  \code{new_tax_id}, one row per merged tax id (no rows without
  \file{merged.dmp});}
\item{deleted}{an integer vector of the deleted tax ids (empty without
  \file{delnodes.dmp});}
\item{source}{the normalised path that was read.}
The print method says how many nodes, names, merged and deleted tax ids it
holds, and where it came from.
}
\seealso{
\code{\link{taxon_current}} for the current tax id of a merged one;
\code{\link{read_taxonomy}} and \code{\link{name_index}} for single tables.
}
\examples{
# The sample taxonomy packed as NCBI ships it, with merged and deleted tax ids.
archive <- system.file("extdata", "taxdump.tar.gz", package = "morvane")
taxdump <- read_taxdump(archive)
taxdump
find_taxa(taxdump$names, "escherichia coli")
taxon_current(taxdump, c(562, 12, 7))

# Without the name index: only the tree and the merged and deleted tax ids.
read_taxdump(archive, names = FALSE)
}
\keyword{file}

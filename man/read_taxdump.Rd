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
folder of the session's temporary directory (\code{\link{tempdir}}), named
\file{morvane-taxdump-*}, that is removed when the call ends, whether it
succeeds, fails or is interrupted. The tar program is the one named by the
environment variable \env{TAR}, or the system's \command{tar}. GNU
\command{tar} runs as a child process, and each table is read as soon as
it is unpacked, while \command{tar} unpacks the next; its warnings are
given as warnings, once each, and its errors as errors. Where \env{TAR} is
\code{"internal"}, or the tar program is not GNU \command{tar}, R reads
the tar headers itself (ustar, pax and GNU formats; pax keywords other than
the path and size, such as the extended attributes that macOS writes, are
ignored), through R's own decompression. Zip archives are read member by
member with R's own \code{\link[utils]{unzip}}, each checked against the
size and CRC-32 that the archive records. A truncated or corrupt archive is
an error that says so.

An archive is not trusted. Only regular files are extracted, each into a
file that \code{read_taxdump()} names itself inside its temporary folder,
so nothing outside that folder is written, created, changed or read
through a link, whatever the archive holds. A member named like one of the
tables that is a symbolic or hard link, a device, a FIFO, or (to R's own
reader, which does not expand them) a sparse file, or whose name is absolute or has a
\code{..} component, is an error that names the table; other members are
not looked at. A path that is not a regular file (a FIFO, a device) is not
read as an archive. A table is taken from the copy nearest the top of the
archive's folders; two copies at that depth are an error that names it.

When R is killed (SIGTERM, SIGKILL) while it reads an archive, GNU
\command{tar} is stopped within a moment by the supervisor process of the
\pkg{processx} package; the temporary folder is then left behind, inside
the session's temporary directory, which R itself leaves behind when it is
killed (it is named \file{Rtmp*}, in the folder given by \env{TMPDIR}, or
\file{/tmp}), with at most the tables extracted so far, the last perhaps
in part, and the two FIFOs of the supervisor, which it keeps there while
the session lasts; all of it may be removed once that R session is gone.
Nothing else is left, and a later call, in this session or another, is
unaffected.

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
# The sample dump packed as NCBI ships it.
dir <- tempfile()
dir.create(dir)
file.copy(system.file("extdata", c("nodes.dmp", "names.dmp"), package = "morvane"),
  dir)
cat("12\t|\t562\t|\n", file = file.path(dir, "merged.dmp"))
archive <- file.path(dir, "taxdump.tar.gz")
old <- setwd(dir)
utils::tar(archive, c("nodes.dmp", "names.dmp", "merged.dmp"),
  compression = "gzip", tar = "internal")
setwd(old)

taxdump <- read_taxdump(archive)
taxdump
find_taxa(taxdump$names, "escherichia coli")
taxon_current(taxdump, c(562, 12, 7))
unlink(dir, recursive = TRUE)
}
\keyword{file}

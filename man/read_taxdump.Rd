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
read_taxdump(path, read_names = TRUE, skip_classes = NULL, names)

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
  \item{read_names}{\code{TRUE} to build the name index of \file{names.dmp},
    \code{FALSE} to leave it out (it takes most of the time and memory).}
  \item{skip_classes}{name classes to leave out of the name index, as in
    \code{\link{name_index}}.}
  \item{names}{the old name of \code{read_names}, kept working for now with
    a warning of class \code{morvane_warning_deprecated}.}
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
ignored), through R's own decompression, read to the end of the stream so
that its checksum is checked; R's reader is also used where \env{TAR} is
GNU \command{tar} but the program of the archive's compression
(\command{gzip}, \command{bzip2}, \command{xz}) is not on the \env{PATH}.
Zip archives are read by \code{read_taxdump()} itself: the central
directory, then each table's member alone, stored or deflated, checked
against the size and CRC-32 that the archive records and never unpacked
beyond that size; members whose data overlap are refused, and encrypted
members, or other compression methods, are an error that says they are not
supported. A truncated or corrupt archive is an error that says so. Tables
are found by their names, so an archive of many other members costs little
more than its size.

What an archive unpacks to is bounded before and while it is written: the
tables read from one archive may take at most
\code{getOption("morvane.max_unpacked")} bytes (8 GiB when unset, many
times a full NCBI dump; raise it with, say,
\code{options(morvane.max_unpacked = 32 * 2^30)}), and a table whose size
the archive lists as more than the temporary folder has free is refused
before a byte of it is written. Every write is checked, so a temporary
folder that fills up is an error that says so (class
\code{morvane_error_space}), never a table read in part. Errors about the
archive have class \code{morvane_error_archive}; those about a file that is
no archive or dump at all, \code{morvane_error_input}.

An archive is not trusted. Only regular files are extracted, each into a
file that \code{read_taxdump()} names itself inside its temporary folder,
so nothing outside that folder is written, created, changed or read
through a link, whatever the archive holds. A member named like one of the
tables that is a symbolic or hard link, a device, a FIFO, or (to R's own
reader, which does not expand them) a sparse file, or whose name is absolute or has a
\code{..} component, is an error that names the table; other members are
not looked at. A path that is not a regular file (a FIFO, a device) is not
read as an archive. A member whose name ends in \file{/} is a folder. A
table is taken from the copy nearest the top of the archive's folders,
whatever deeper copies hold; two copies at that depth are an error that
names it.

When R is killed (SIGTERM, SIGKILL) while it reads an archive, GNU
\command{tar} is stopped within a moment: it runs under a small shell that
stops it when the pipe from R closes, as it does when R goes. The temporary
folder is then left behind, inside
the session's temporary directory, which R itself leaves behind when it is
killed (it is named \file{Rtmp*}, in the folder given by \env{TMPDIR}, or
\file{/tmp}), with at most the tables extracted so far, the last perhaps
in part; all of it may be removed once that R session is gone.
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
  \code{read_names = FALSE};}
\item{merged}{a data frame of integer columns \code{old_tax_id} and
  \code{new_tax_id}, one row per merged tax id (no rows without
  \file{merged.dmp});}
\item{deleted}{an integer vector of the deleted tax ids (empty without
  \file{delnodes.dmp});}
\item{source}{the normalised path that was read;}
\item{release}{what is known of its release, of class
  \code{"morvane_release"} (see \code{\link{taxdump}}): \code{source} the
  path read, \code{date} only where the name of the archive or folder is that
  of one of NCBI's dated releases (\file{taxdmp_2024-01-01.zip}), else
  \code{NA}, since the files' times are not a release date; no checksum is
  computed. \code{\link{save_taxdump}} keeps it in the store;
  \code{all.equal()} of two taxdumps leaves it out, as it leaves out where
  a taxdump is stored.}
The print method says how many nodes, names, merged and deleted tax ids it
holds, where it came from, and its release.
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
read_taxdump(archive, read_names = FALSE)
}
\keyword{file}

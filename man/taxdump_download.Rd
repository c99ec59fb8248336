\name{taxdump_download}
\alias{taxdump_download}
\alias{taxdump_dir}
\alias{taxdump}
\alias{taxdump_cache}
\alias{print.morvane_release}
\alias{format.morvane_release}
\title{Download NCBI's taxdump or a dated release, keep it, and open it in one call}
\description{
\code{taxdump_download()} downloads the taxdump archive and its checksum
file, checks the archive against it, and only then keeps it under its final
name in \code{dir}: the current taxdump, or one of NCBI's dated monthly
releases. \code{taxdump()} opens the newest taxdump kept there, or the
release of a given date, making its store (\code{\link{save_taxdump}}) the
first time.
\code{taxdump_cache()} lists what is kept, and removes old versions on
request. \code{taxdump_dir()} is the folder they use by default.
}
\usage{
taxdump_download(dir = taxdump_dir(),
  url = getOption("morvane.taxdump_url",
    "https://ftp.ncbi.nlm.nih.gov/pub/taxonomy/taxdump.tar.gz"),
  release = NULL)
taxdump_dir()
taxdump(download = FALSE, dir = taxdump_dir(), release = NULL)
taxdump_cache(remove_old = FALSE, dir = taxdump_dir())
\method{format}{morvane_release}(x, source = TRUE, ...)
\method{print}{morvane_release}(x, ...)
}
\arguments{
  \item{dir}{the folder that keeps the archives and stores; created by the
    first download.}
  \item{url}{the archive's URL; its checksum file is \code{url} followed by
    \code{".md5"}, in NCBI's format (\code{"<md5>  taxdump.tar.gz"}) or in
    BSD's (\code{"MD5 (taxdump.tar.gz) = <md5>"}). With
    \code{release} and no \code{url}, the dated archive
    \file{taxdmp_<release>.zip} in the folder that the option
    \code{morvane.taxdump_archive_url} names (by default NCBI's
    \url{https://ftp.ncbi.nlm.nih.gov/pub/taxonomy/taxdump_archive/}).}
  \item{release}{\code{NULL} for the current taxdump, or the date of one of
    NCBI's dated monthly releases, as \code{"2024-01-01"} or a
    \code{Date}: \code{taxdump_download()} downloads that release,
    \code{taxdump()} opens it.}
  \item{download}{\code{TRUE} to download first: the current taxdump
    (nothing is downloaded when the newest one kept has the same checksum),
    or the \code{release} asked for when it is not kept yet.}
  \item{x}{a release, the \code{release} field of a taxdump that
    \code{taxdump()} gives (or that \code{\link{read_taxdump}} or
    \code{\link{read_lineages}} gives).}
  \item{source}{\code{FALSE} to leave out the path of a release read from
    files, as the print of a taxdump does, which shows it already.}
  \item{...}{not used.}
  \item{remove_old}{\code{TRUE} to remove every version but the newest, and
    what unfinished downloads left (and unfinished saves of the stores of
    older versions).}
}
\value{
\code{taxdump_download()}: the path of the archive, invisibly.
\code{taxdump_dir()}: a path, \code{tools::R_user_dir("morvane", "cache")}.
\code{taxdump()}: a taxdump, as \code{\link{open_taxdump}} gives, with a
field \code{release} of class \code{"morvane_release"}: a list of
\code{date} (the release date, \code{"YYYY-MM-DD"}: that of a dated
release, the day of the download, in UTC, for the current taxdump),
\code{source} (the URL it was downloaded from), \code{downloaded} (the time
of the download, \code{POSIXct} in UTC), \code{md5} (the archive's MD5 sum),
\code{verified} (whether it was checked against a checksum file served with
it) and \code{archive} (its path in the cache), for a methods section.
\code{format()} gives it as one line. Versions kept by an earlier version of
morvane have \code{NA} for what was not recorded then. The store that
\code{taxdump()} makes keeps this release, so that \code{open_taxdump()} of
it gives it too. A taxdump read from files (\code{\link{read_taxdump}},
\code{\link{read_lineages}}) has a release of the same fields: \code{source}
and, for an archive, \code{archive} the normalised path that was read,
\code{date} \code{NA} unless the name of the archive or folder is that of a
dated release (\file{taxdmp_2024-01-01.zip}, \file{taxdump-2024-01-01.tar.gz}),
\code{downloaded} and \code{md5} \code{NA}, \code{verified} \code{FALSE}; its
\code{format()} says \code{"date not recorded, read from <path>, no download
record, no checksum"}.
\code{taxdump_cache()}: a data frame of what \code{dir} keeps (after the
removal, with \code{remove_old}): \code{name}, \code{kind}
(\code{"archive"}, \code{"checksum"}, \code{"metadata"} (the record of its
release), \code{"store"}, or \code{"partial"} for what an unfinished
download or save left), \code{version} (the time of the download, in UTC,
or the date of a dated release), \code{release} (its release date),
\code{size} in bytes and \code{modified}.
}
\details{
Each download of the current taxdump is kept as
\file{taxdump-YYYYMMDD-HHMMSS.tar.gz} (the time of the download, in UTC)
with its checksum file and the record of its release
(\file{taxdump-YYYYMMDD-HHMMSS.release}: its date, URL, download time and
MD5 sum); its store is \file{taxdump-YYYYMMDD-HHMMSS.store}. A dated release
is kept as \file{taxdump-YYYY-MM-DD.zip}, and so on. The archive is
downloaded to a temporary name in the same folder and renamed once its MD5
sum is the one of the checksum file and its bytes are a gzip'd tar or a zip
archive (not, say, a web page served in its place): a partial or failed
download never looks complete. A wrong sum, or a file that is not an
archive, is an error, and the download is removed. The current taxdump
without a checksum file is an error; NCBI's older dated releases come
without one, and are kept unverified, with a message, and with their MD5
sum recorded. An HTTP error says its status and the URL. Errors of a
download or of the cache have the class \code{morvane_error_download}.

A dated release does not change: once kept, \code{taxdump_download()} and
\code{taxdump(download = TRUE)} of it answer from the cache without the
network, unless its archive no longer has the MD5 sum it was kept with.
\code{taxdump()} without \code{release} opens the newest release kept: the
latest date, and of one day the download of the current taxdump rather
than the dated release.

Several R processes may share the folder: whichever writes in it (a
download kept, a store made, old versions removed) holds its lock, the
folder \file{.morvane-lock}, and the others wait for it (saying so after a
second, with a message of class \code{morvane_message_wait}), then use what
it made (a second download of the same archive is not made). A lock left by
a process that has gone is taken over at once; one held longer than the
option \code{morvane.lock_wait} (seconds, by default 1800) is an error that
names it, rather than a wait without end.

Downloads show \code{download.file()}'s progress bar in interactive sessions
and are quiet otherwise. Each waits at most R's \code{timeout} option, raised
to 600 seconds for the call when it is lower.

\code{taxdump()} without an archive in \code{dir} tells to run
\code{taxdump_download()} (or downloads, with \code{download = TRUE}). When
the newest archive has no store yet it makes one, with a message (class
\code{morvane_message_cache}); later calls open the store in a fraction of
a second. A store that cannot be opened (damaged, emptied, without its
manifest, cut short, or made by an earlier version of morvane in another
format) is made again from its archive, with a message that says why (class
\code{morvane_message_remade}); when the archive is gone too, or no longer
has its MD5 sum, the error says to download it again.

\code{taxdump_dir()} is in the user's cache folder, as CRAN asks of packages
that keep files: \code{taxdump_cache(remove_old = TRUE)} frees the room of
old versions, and \code{unlink(taxdump_dir(), recursive = TRUE)} removes
everything. Files in \code{dir} that do not have the names above are never
touched, and removing follows no link and changes no file's mode.
}
\seealso{
\code{\link{read_taxdump}}, \code{\link{open_taxdump}}.
}
\examples{
# A copy of the sample dump served from a file:// URL, into a temporary
# folder: no network, nothing in the user's folders.
served <- file.path(tempdir(), "served")
dir.create(served)
old <- setwd(system.file("extdata", package = "morvane"))
utils::tar(file.path(served, "taxdump.tar.gz"), c("nodes.dmp", "names.dmp"),
  compression = "gzip", tar = "internal")
setwd(old)
archive <- file.path(served, "taxdump.tar.gz")
writeLines(paste0(tools::md5sum(archive), "  taxdump.tar.gz"), paste0(archive, ".md5"))
cache <- file.path(tempdir(), "cache")

taxdump_download(cache, url = paste0("file://", normalizePath(archive)))
td <- taxdump(dir = cache)
taxon_lineage(td, 562)
td$release
taxdump_cache(dir = cache)

# A dated release, from a folder laid out as NCBI's taxdump_archive (the
# copy here is a .tar.gz under a .zip name, which is kept as what it is).
dated <- file.path(served, "taxdmp_2024-01-01.zip")
file.copy(archive, dated)
writeLines(paste0(tools::md5sum(dated), "  taxdmp_2024-01-01.zip"), paste0(dated, ".md5"))
old <- options(morvane.taxdump_archive_url = paste0("file://", normalizePath(served)))
taxdump_download(cache, release = "2024-01-01")
td_2024 <- taxdump(dir = cache, release = "2024-01-01")
format(td_2024$release)
options(old)
unlink(c(served, cache), recursive = TRUE)
}

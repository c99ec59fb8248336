\name{taxdump_download}
\alias{taxdump_download}
\alias{taxdump_dir}
\alias{taxdump}
\alias{taxdump_cache}
\title{Download NCBI's taxdump, keep it, and open it in one call}
\description{
\code{taxdump_download()} downloads the taxdump archive and its checksum
file, checks the archive against it, and only then keeps it under its final
name in \code{dir}. \code{taxdump()} opens the newest taxdump kept there,
making its store (\code{\link{save_taxdump}}) the first time.
\code{taxdump_cache()} lists what is kept, and removes old versions on
request. \code{taxdump_dir()} is the folder they use by default.
}
\usage{
taxdump_download(dir = taxdump_dir(),
  url = getOption("morvane.taxdump_url",
    "https://ftp.ncbi.nlm.nih.gov/pub/taxonomy/taxdump.tar.gz"))
taxdump_dir()
taxdump(download = FALSE, dir = taxdump_dir())
taxdump_cache(remove_old = FALSE, dir = taxdump_dir())
}
\arguments{
  \item{dir}{the folder that keeps the archives and stores; created by the
    first download.}
  \item{url}{the archive's URL; its checksum file is \code{url} followed by
    \code{".md5"}, in NCBI's format (\code{"<md5>  taxdump.tar.gz"}).}
  \item{download}{\code{TRUE} to download the current taxdump first (nothing
    is downloaded when the newest one kept has the same checksum).}
  \item{remove_old}{\code{TRUE} to remove every version but the newest, and
    what unfinished downloads left.}
}
\value{
\code{taxdump_download()}: the path of the archive, invisibly.
\code{taxdump_dir()}: a path, \code{tools::R_user_dir("morvane", "cache")}.
\code{taxdump()}: a taxdump, as \code{\link{open_taxdump}} gives.
\code{taxdump_cache()}: a data frame of what \code{dir} keeps (after the
removal, with \code{remove_old}): \code{name}, \code{kind}
(\code{"archive"}, \code{"checksum"}, \code{"store"}, or \code{"partial"}
for what an unfinished download or save left), \code{version} (the time of
the download, in UTC), \code{size} in bytes and \code{modified}.
}
\details{
Each download is kept as \file{taxdump-YYYYMMDD-HHMMSS.tar.gz} (the time of
the download, in UTC) with its checksum file; its store is
\file{taxdump-YYYYMMDD-HHMMSS.store}. The archive is downloaded to a
temporary name in the same folder and renamed once its MD5 sum is the one
of the checksum file: a partial or failed download never looks complete. A
wrong sum is an error, and the download is removed.

Downloads show \code{download.file()}'s progress bar in interactive sessions
and are quiet otherwise. Each waits at most R's \code{timeout} option, raised
to 600 seconds for the call when it is lower.

\code{taxdump()} without an archive in \code{dir} tells to run
\code{taxdump_download()} (or downloads, with \code{download = TRUE}). When
the newest archive has no store yet it makes one, with a message, and so it
does again for a store that an earlier version of morvane made in another
format; later calls open the store in a fraction of a second.

\code{taxdump_dir()} is in the user's cache folder, as CRAN asks of packages
that keep files: \code{taxdump_cache(remove_old = TRUE)} frees the room of
old versions, and \code{unlink(taxdump_dir(), recursive = TRUE)} removes
everything. Files in \code{dir} that do not have the names above are never
touched.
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
taxdump_cache(dir = cache)
unlink(c(served, cache), recursive = TRUE)
}

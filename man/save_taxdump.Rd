\name{save_taxdump}
\alias{save_taxdump}
\alias{open_taxdump}
\title{Save a taxdump as a store, and open it again in a fraction of a second}
\description{
\code{save_taxdump()} writes a taxdump into a folder of the package's own
format, a \emph{store}: the taxonomy, the name index, the merged and deleted
tax ids, and the tables that queries would otherwise build on first use.
\code{open_taxdump()} opens a store: where \code{\link{read_taxdump}} reads
and checks the dump files for seconds, and \code{readRDS()} of a taxdump
checks it in full on first use, a store opens in well under a second at
NCBI's scale, so that a script started once per sample, an app or a cluster
worker pays little for it.
}
\usage{
save_taxdump(x, path, overwrite = FALSE)
open_taxdump(path)
}
\arguments{
  \item{x}{a taxdump from \code{\link{read_taxdump}} or \code{open_taxdump()}.}
  \item{path}{the folder of the store. \code{save_taxdump()} creates it (its
    parent folder must exist).}
  \item{overwrite}{\code{TRUE} to replace a store already at \code{path}.
    Anything else there is never replaced.}
}
\value{
\code{save_taxdump()}: the normalised path of the store, invisibly.
\code{open_taxdump()}: a taxdump (class \code{"morvane_taxdump"}) that every
function answers from exactly as from the taxdump that was saved. It holds
the fields of a read taxdump (\code{taxonomy}, \code{names}, \code{merged},
\code{deleted}, \code{source}, the path it was read from, \code{release},
the release that was saved (none for a store saved by an earlier version of
morvane), and for a build of
\code{\link{read_lineages}} its \code{keys}, read on first use) and
\code{store}, the path of the store; it prints the store and where it was
read from, from the counts that the manifest records, without reading the
taxonomy or the names (a store saved by an earlier version of morvane loads
its taxonomy to be printed).
}
\details{
The store holds one binary file per vector, written little-endian whatever
the machine, so that a store made on one machine opens on any other, and a
\file{manifest} that records the format and a fingerprint (xxhash64) of every
byte written. Each file is read once, and its bytes are used only once they
have given the recorded fingerprint: a store that differs in any way from
what was written (a byte changed, a file truncated, missing or taken from
another store, the manifest edited) is refused with an error of class
\code{morvane_error_store} that says to save it again, as is a store of
another version of the format. Only regular files are read: a link, a FIFO
or a device in the folder is refused without being opened. The checks that
keep the package's native routines safe whatever the bytes run on every load
as well.

The taxonomy and the names are read on first use and kept: each group of
vectors is read, verified and checked when a query first needs it, so that a
name lookup does not wait for the tree, nor a lineage without names for the
names, and a first answer reads less than the whole store. A damaged file is
so refused by the first query that needs it, and by every query after it.
The merged and deleted tax ids are read at once. A small question of a
part not yet loaded (a few names to \code{\link{taxon_id}} or
\code{\link{find_taxa}} without cleaning or edits, the names, ranks, parents
or lineages of a few tax ids) reads only the blocks of 16 KiB of the files
that it touches, each verified against its own fingerprint in the manifest
before any of its bytes is used; it answers exactly as the whole part would.
To base R the opened
taxdump is a list like a read one: \code{td$taxonomy} and
\code{td[["names"]]} are the taxonomy and the name index themselves, every
vector read, and \code{str()}, \code{all.equal()} and \code{lapply()} see
them. Memory goes with the last copy of the taxdump and of its parts.

A taxdump opened from a store can go to another R session (\code{saveRDS()},
a cluster worker) as a small object that names its store: there the store is
opened again, once, as long as it is still there and has not been written
again since (else an error says to open it again). A part taken out
(\code{td$names}) carries all its vectors instead.

The fuzzy tables of \code{\link{find_taxa}(max_distance = )}, when they were
built before the save, are kept in the store, and an opened store reads them
on its first fuzzy search rather than building them again (a store made by
another version of the package builds them afresh).

A new store is written into a temporary folder beside \code{path} and moved
into place whole. A store is replaced (\code{overwrite = TRUE}) by writing
the new files beside the old ones and then its manifest, put in place by one
rename: at every instant, even if the R session is killed, \code{path} opens
as the old store or as the new one, and a save that fails (a full disk, say)
is an error that leaves the old store as it was. Only the files that a store
names are removed, and no link is followed. The store's name may have at
most 200 bytes.
}
\seealso{
\code{\link{read_taxdump}}; \code{\link{taxdump}}, which keeps a store of
NCBI's current taxdump in the user's cache folder.
}
\examples{
x <- read_taxdump(system.file("extdata", package = "morvane"))
store <- file.path(tempdir(), "sample.store")
save_taxdump(x, store, overwrite = TRUE)
td <- open_taxdump(store)
taxon_lineage(td, taxon_id(td, "Escherichia coli"))
unlink(store, recursive = TRUE)
}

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
function answers from exactly as from the taxdump that was saved.
}
\details{
The store holds one binary file per vector, written little-endian whatever
the machine, so that a store made on one machine opens on any other, and a
\file{manifest} that records the format and a fingerprint (xxhash64) of every
byte written. Each file is read only once its bytes have given the recorded
fingerprint: a store that differs in any way from what was written (a byte
changed, a file truncated, missing or taken from another store, the manifest
edited) is refused with an error that says to save it again, as is a store of
another version of the format. The checks that keep the package's native
routines safe whatever the bytes run on every load as well.

The taxonomy and the names are loaded on first use, a vector at a time, and
kept: each vector is read, verified and checked when a query first needs it,
so that a name lookup does not wait for the tree, nor a lineage without names
for the names, and a first answer reads less than the whole store. A damaged
file is so refused by the first query that needs it, and by every query after
it. The merged and deleted tax ids are read at once. A taxdump opened from a
store can go to another R session (\code{saveRDS()}, a cluster worker): what
it had not read there is read from the same store, opened again, as long as
the store is still there and has not been written again since (else an error
says to open it again); it is simpler and faster for each worker to open the
store itself.

The store is written into a temporary folder beside \code{path} and moved
into place at the end, so that a store that is there is complete.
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

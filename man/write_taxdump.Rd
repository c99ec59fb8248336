\name{write_taxdump}
\alias{write_taxdump}
\title{Write a taxdump, or part of one, as NCBI dump files}
\description{
Writes \file{nodes.dmp}, \file{names.dmp}, \file{merged.dmp} and
\file{delnodes.dmp} in the layout of NCBI's taxdump, for the tools that read
only that (Kraken2, Centrifuge, BLAST, and \code{\link{read_taxdump}}), from
any taxdump: one read from NCBI's files, one built from lineage tables by
\code{\link{read_lineages}}, or a store. With \code{tax_ids}, writes the
subset that holds those taxa and every ancestor of theirs.
}
\usage{
write_taxdump(x, dir, tax_ids = NULL, archive = FALSE, overwrite = FALSE)
}
\arguments{
  \item{x}{a taxdump (\code{\link{read_taxdump}}, \code{\link{read_lineages}},
    \code{\link{open_taxdump}}).}
  \item{dir}{the folder to write into; created if it does not exist.}
  \item{tax_ids}{\code{NULL} for the whole taxdump, or the tax ids of the
    taxa to keep: each of them is written with all its ancestors, a merged
    tax id as the taxon it was merged into, with the entries of
    \file{merged.dmp} that lead into the taxa kept; deleted tax ids among
    \code{tax_ids} go to \file{delnodes.dmp}. A tax id that is none of these
    is an error.}
  \item{archive}{\code{TRUE} to write \file{taxdump.tar.gz} of the four files
    as well, as NCBI ships them (with the system's \command{tar} where there
    is one).}
  \item{overwrite}{\code{TRUE} to replace the dump files already in
    \code{dir}; otherwise any of them there is an error.}
}
\value{
The paths of the files written, invisibly.
}
\details{
Every line is NCBI's: fields separated by a tab, a bar and a tab, the last
one followed by a tab and a bar. \file{nodes.dmp} has NCBI's thirteen fields:
the tax id, the parent's tax id and the rank as the taxonomy holds them, and
for the ten others, which a taxonomy object does not keep, NCBI's values for
a taxon that states none: no EMBL code, division 8 (unassigned), genetic code
1, mitochondrial genetic code 0, each inherited from the parent (but at the
root), not hidden, no comment. \file{names.dmp} holds every name of the
taxdump's name index in the order of the file it was read from; the index
keeps whether a name is scientific but not its other classes nor unique
names, so the other names are written as \code{"synonym"} and unique names
are empty. Nodes keep the order of the taxonomy. A taxdump without names
gets no \file{names.dmp}.

Each file is written beside its final name and renamed into place once
complete, so that a file of the folder is never half written; a link of that
name is replaced, never written through. Where R can fork, a large dump is
written by forked child processes, each its own lines in place: as many as
16 and the cores allow, at most two where R's checks limit the cores
(\env{_R_CHECK_LIMIT_CORES_}), and at most \code{getOption("morvane.cores")}
where it is set (\code{1}: the calling process writes alone).

Reading the folder back with \code{\link{read_taxdump}} gives a taxdump that
answers every function as \code{x} does (for a subset, for the taxa kept).
}
\seealso{
\code{\link{read_taxdump}}, \code{\link{read_lineages}}.
}
\examples{
x <- read_taxdump(system.file("extdata", "taxdump.tar.gz", package = "morvane"))
dir <- tempfile()
write_taxdump(x, dir, tax_ids = 562)
read_taxdump(dir)
unlink(dir, recursive = TRUE)
}

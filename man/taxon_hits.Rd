\name{taxon_hits}
\alias{taxon_hits}
\title{Taxa of the queries of a hit table (BLAST, DIAMOND, MMseqs2)}
\description{
  For each query of a hit table, the hits within a top percentage of its
  best score (after a minimum score or identity), and the lowest common
  ancestor, or majority vote, of their tax ids. The table is a data frame,
  or a tabular file, plain or compressed, read in chunks so that it need
  not fit in memory, in this process or on workers.
}
\usage{
taxon_hits(x, hits, tax_ids = NULL, map = NULL, top = 10, min_score = NULL,
           min_identity = NULL, fraction = 1, query = "qseqid",
           subject = "sseqid", score = "bitscore", identity = "pident",
           columns = NULL, header = FALSE, chunk_size = 1e6, cluster = NULL,
           progress = interactive(), as_names = has_names(x), ...)
}
\arguments{
  \item{x}{a taxonomy from \code{\link{read_taxonomy}}, or a taxdump from
    \code{\link{read_taxdump}} or \code{\link{open_taxdump}} (needed for
    workers).}
  \item{hits}{a data frame of hits, or the path of a tab-separated file of
    them (plain, gzip, bzip2 or xz), such as BLAST's \code{-outfmt 6},
    DIAMOND's \code{--outfmt 6} or MMseqs2's \code{convertalis} output.}
  \item{tax_ids}{the column of the subjects' tax ids, by name or position
    (such as 13, or \code{"staxids"} after
    \code{-outfmt "6 std staxids"}). A list of tax ids
    (\code{"9606;9598"}) gives its first; a value that is not a whole
    number, or not a node (DIAMOND writes 0 for none), is left out.}
  \item{map}{instead of \code{tax_ids}: the tax id of each subject id, as a
    data frame of two columns (subject id, tax id) or a vector of tax ids
    named by subject id. Subjects it lacks are left out.}
  \item{top}{a number from 0 to 100: the hits of a query whose score is
    within \code{top} percent of its best (at least best - |best| * top /
    100) are kept; 0 keeps only the best-scoring ones, 100 all of them.}
  \item{min_score, min_identity}{\code{NULL}, or the least score, or
    identity (in the units of the column), of a hit that counts; applied
    before \code{top}, so the best score is that of the hits that pass.}
  \item{fraction}{as for \code{\link{taxon_lca}}: 1 gives the LCA of the
    kept hits' tax ids; below 1, the deepest taxon that holds at least that
    share of them.}
  \item{query, subject, score, identity}{the columns of the query ids, the
    subject ids (read only with \code{map}), the scores (higher is better,
    such as bit scores) and the identities (read only with
    \code{min_identity}), by name or position.}
  \item{columns}{for a file without a header line: the names of its first
    columns (by default BLAST's twelve: \code{qseqid sseqid pident length
    mismatch gapopen qstart qend sstart send evalue bitscore}; columns
    beyond are \code{V13}, \code{V14}, ...).}
  \item{header}{whether the file's first line names its columns.}
  \item{chunk_size}{for a file: about how many hits (lines) are read at a
    time, from the length of its first lines. Memory grows with it (about
    100 bytes of text a hit, read and parsed), never with the file.}
  \item{cluster}{\code{NULL}, or a cluster of the \pkg{parallel} package:
    the chunks of a file go to its workers. Without one, a plan of the
    \pkg{future} package that runs elsewhere than here
    (\code{future::plan(multisession)}), if set, is used.}
  \item{progress}{whether to show a progress bar for a file (by default in
    an interactive session).}
  \item{as_names}{whether to add a column of scientific names (needs a
    taxdump with names).}
  \item{...}{further arguments of \code{\link{taxon_lca}}, passed on as
    they are.}
}
\value{
  A data frame with a row per query, in the order of their first hit:
  \code{query}, \code{tax_id} (\code{NA} when no hit with a known tax id is
  kept), \code{name} (with \code{as_names}), and \code{hits}, the number of
  hits kept by the filters (those of unknown tax id included).
}
\details{
  A file must hold the hits of each query on consecutive lines, as BLAST,
  DIAMOND and MMseqs2 write them; a query found again after other queries
  is an error (of class \code{morvane_error_input}): sort such a file by
  query first. A data frame may hold its queries' hits in any order.

  A file is read in chunks of whole lines, and each chunk answered on its
  own, but for its first and last queries, whose hits may go on in the
  chunks beside it: those are answered at the end from all their hits, so
  every query is answered once, whatever the chunk size, as it would be in
  memory. A plain file's chunks are read by the workers themselves; a
  compressed file is read here and its chunks sent. Each worker opens the
  taxdump's store (that of \code{\link{open_taxdump}}, or a temporary one
  that \code{\link{save_taxdump}} writes for the run) once, and keeps it
  for later calls. The answer is the same, here or on workers.

  The chunks are parsed by \code{data.table::fread()} when \pkg{data.table}
  is installed, by \code{scan()} otherwise; only the columns needed are
  read. A line of another number of fields than the first is an error.
  The warnings of the LCAs (merged tax ids) come once, with how many
  chunks gave the like.
}
\seealso{\code{\link{taxon_lca}}, \code{\link{taxon_profile}}.}
\examples{
x <- read_taxdump(system.file("extdata", "taxdump.tar.gz", package = "morvane"))
hits <- data.frame(qseqid = c("r1", "r1", "r1", "r2", "r2"),
                   sseqid = c("s1", "s2", "s3", "s4", "s5"),
                   pident = c(99, 97, 80, 99, 92),
                   bitscore = c(250, 240, 120, 300, 150),
                   staxids = c(562, 28901, 9606, 9606, 9605))
taxon_hits(x, hits, tax_ids = "staxids")
taxon_hits(x, hits, tax_ids = "staxids", top = 60)

# A file in BLAST's tabular layout with the tax ids in column 13
f <- tempfile(fileext = ".tsv")
hits <- cbind(hits[1:3], length = 150, mismatch = 2, gapopen = 0, qstart = 1,
              qend = 150, sstart = 1, send = 150, evalue = 1e-30, hits[4:5])
write.table(hits, f, sep = "\t", quote = FALSE, row.names = FALSE,
            col.names = FALSE)
taxon_hits(x, f, tax_ids = 13, chunk_size = 2)
}

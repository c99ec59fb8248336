\name{read_taxonomy}
\alias{read_taxonomy}
\alias{print.morvane_taxonomy}
\title{Read a taxonomy tree from nodes.dmp}
\description{
  Reads the tax ids, parent tax ids and ranks of a \file{nodes.dmp} file and
  checks that they form one tree. The depth of every node and a depth-first
  order of the nodes are computed once here, so that \code{\link{taxon_dist}}
  can compute distances among any taxa of the tree quickly.
}
\usage{
read_taxonomy(file)

\method{print}{morvane_taxonomy}(x, ...)
}
\arguments{
  \item{file}{path of a \file{nodes.dmp} file: fields separated by a tab, a
    bar and a tab; the first three fields of each line are the tax id, the
    parent's tax id and the rank. Further fields (as in the full
    13-field layout) are ignored.
    The file may be compressed with gzip, bzip2 or xz, recognised by its
    first bytes whatever its name, or be a pipe or FIFO: such input is read
    through a temporary copy, removed afterwards. An archive (tar, zip) or
    a zstd-compressed file is an error; read a dump archive with
    \code{\link{read_taxdump}}.}
  \item{x}{a \code{morvane_taxonomy} object.}
  \item{...}{ignored.}
}
\details{
  The file must describe one tree: every tax id occurs once, exactly one node
  (the root) is its own parent, every parent is a node of the file, and every
  node lies below the root (no cycle of parents). Anything else is an error
  that names the offending tax ids. Blank lines are not nodes. A file whose
  second field holds text on most lines, as \file{names.dmp} does, is an
  error that says it looks like \file{names.dmp}.

  The root has depth 1, its children depth 2, and so on. The depth-first
  order is a pre-order: each node comes right before the nodes of its
  subtree; the children of a node follow one another in the order of their
  lines in the file.
}
\value{
  \code{read_taxonomy} returns an object of class \code{"morvane_taxonomy"},
  a list with one element per node in each of these components (node
  \emph{i} being the \emph{i}-th line of the file):
  \item{tax_id}{the tax id (integer).}
  \item{parent}{the parent's tax id (integer); the root's is its own.}
  \item{rank}{the rank (character).}
  \item{depth}{the depth (integer), 1 for the root.}
  \item{position}{the node's position in the depth-first order (integer,
    1 for the root); \code{order(x$position)} lists the nodes in that
    order.}
  The components \code{parent_row}, \code{id_sorted}, \code{id_rows},
  \code{id_table} and \code{preorder} are lookup tables for the tree
  queries (\code{\link{taxon_dist}}, \code{\link{taxon_lineage}},
  \code{\link{taxon_lca}} and the others), and \code{seal} keeps them
  sealed: the object should not be modified, and every function refuses one
  that is no longer intact. An object restored by \code{readRDS()} is
  checked in full on its first use (about the time of building it).

  The print method shows the number of nodes, the root, the largest depth
  and the most frequent ranks, and returns \code{x} invisibly.
}
\seealso{\code{\link{taxon_dist}} for distances among taxa of the tree.}
\examples{
taxonomy <- read_taxonomy(system.file("extdata", "nodes.dmp", package = "morvane"))
taxonomy

# Depth and rank of Homo sapiens (tax id 9606)
i <- match(9606, taxonomy$tax_id)
taxonomy$depth[i]
taxonomy$rank[i]

# The tax ids in depth-first order
taxonomy$tax_id[order(taxonomy$position)]
}
\keyword{file}

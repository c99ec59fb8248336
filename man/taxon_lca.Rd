\name{taxon_lca}
\alias{taxon_lca}
\title{Lowest common ancestors}
\description{
  The lowest common ancestor (LCA) of a set of taxa, or of each group of
  taxa: the shape of assigning sequencing reads from the taxa of their hits.
}
\usage{
taxon_lca(x, tax_ids, groups = NULL, fraction = 1, weights = NULL,
          exclude = NULL, missing = c("drop", "na"), evidence = FALSE)
}
\arguments{
  \item{x}{a taxonomy from \code{\link{read_taxonomy}}, or a taxdump from
    \code{read_taxdump()}.}
  \item{tax_ids}{tax ids: a vector of whole numbers. With a taxdump, a
    merged tax id is answered for its replacement, with a warning.
    \code{NA}, deleted tax ids (those of \file{delnodes.dmp}) and other tax
    ids that are not nodes are not evidence: one warning counts them, and
    \code{missing} says what becomes of their groups.}
  \item{groups}{\code{NULL}, or a vector or factor of the length of
    \code{tax_ids} giving the group of each; elements whose group is
    \code{NA} are left out.}
  \item{fraction}{a number above 0 and at most 1: the share of each group's
    known tax ids (or of their weight) that the answer must hold. 1 gives
    the LCA; below 1, a majority vote: the deepest taxon whose subtree holds
    at least that share.}
  \item{weights}{\code{NULL}, or non-negative numbers of the length of
    \code{tax_ids}, the weight of each (such as a hit's score or read
    count). A tax id of weight 0 is left out, whatever the fraction.
    Weights too large for their sum to be a number (such as 1e308 each)
    are scaled down first, which changes no share.}
  \item{exclude}{\code{NULL}, or the taxa whose subtrees are left out of
    the evidence: tax ids (numbers, or strings of digits such as
    \code{"9606"}), and other strings, each looked for as whole words, in
    any letter case, in the scientific names of a tax id's lineage, the tax
    id itself included. So \code{"uncultured"} leaves out "uncultured
    bacterium" and everything under "uncultured Bacteroidetes",
    \code{"environmental samples"} the tax ids under any such node,
    \code{"unclassified"} those under "unclassified Bacteria", and
    \code{"Homo"} the genus Homo and its species, but not Homoptera. A
    string's blanks stand for any run of blanks; no character has a special
    meaning. Names need a taxdump with names; a tax id that is not a node is
    an error. Strings that no scientific name of the taxonomy holds (a
    misspelt \code{"uncultred"}) leave nothing out: they are named in one
    warning of class \code{morvane_warning_exclude}, which carries them as
    \code{words}.}
  \item{missing}{what \code{NA}, deleted and unknown tax ids do to their
    group: \code{"drop"} (the default) leaves them out, so that the answer
    rests on the group's other tax ids; \code{"na"} gives \code{NA} for
    every group that holds one. The default is \code{"drop"} because a hit
    table joined to an older taxonomy holds a few stale tax ids among many
    good hits, and \code{"na"} would throw those reads away; the warning
    counts them either way, and \code{evidence = TRUE} shows them per
    group.}
  \item{evidence}{\code{TRUE} for a data frame that says, per group, what
    each answer rests on (see Value).}
}
\value{
  Without \code{groups}, one tax id: the LCA of all known tax ids, or
  \code{NA} when none is known. With \code{groups}, an integer vector of tax
  ids with one element per group, named by the group, \code{NA} for a group
  without a known tax id. The groups come sorted (numbers by value,
  strings by their bytes, as \code{order(method = "radix")} sorts them);
  for a factor, one element per level, in level order.

  With \code{evidence = TRUE}, a data frame with one row per group, in the
  same order: \code{group} (the group's value, or the factor's level;
  absent without \code{groups}), \code{tax_id} (the answer), \code{n} (the
  group's tax ids), \code{used} (those the answer rests on), \code{excluded}
  (left out by \code{exclude}), \code{deleted}, \code{unknown} (not nodes
  and not listed as deleted), \code{na} (\code{NA} tax ids), and
  \code{share}, the share of the used tax ids (of their weight, with
  \code{weights}) that lies under the answer: 1 for an LCA, at least
  \code{fraction} for a vote, \code{NA} without an answer. Tax ids of weight
  0 count in \code{n} only.
}
\details{
  The LCA of a taxon with itself, or with one of its descendants, is the
  taxon itself. The LCA of a set is that of its first and last member in a
  depth-first order of the tree, so each group costs one LCA, whatever its
  size; a million groups take less than the time of reading the taxonomy.
  For many groups, the first call also builds lookup tables (about 20 bytes
  per node of the taxonomy) that later calls on the same taxonomy reuse;
  they are freed with it.

  With \code{fraction} below 1 the answer is the deepest taxon that holds
  at least \code{fraction} of the group's known tax ids, or of their total
  weight: for a read whose hits are two E. coli and one Salmonella,
  \code{fraction = 0.6} gives E. coli where the LCA is their family. A
  fraction above one half gives a single deepest taxon; at one half or less
  several taxa of one depth may qualify, and the first in a depth-first order
  is given. Each group's sorted members are taken in runs that hold the
  fraction, one LCA per run, so the vote costs a few LCAs per group.

  The taxa that \code{exclude} names are found among the ancestors of the
  given tax ids only, one tree level at a time, and each tax id is tested
  against their subtrees, which are stretches of the depth-first order, by
  one search; the evidence adds a few passes over the tax ids. A string
  found in none of those ancestors' names is looked for among all the
  scientific names, to tell a misspelt one: first where the name pool holds
  its bytes (a tenth of a second or two for NCBI's taxonomy), and only if
  that finds no scientific name that holds it, in every scientific name
  (about two seconds); what it finds is kept with the name index for the
  next calls. The warning
  about tax ids that are not nodes is of the classes
  \code{morvane_warning_deleted}, \code{morvane_warning_unknown} and
  \code{morvane_warning_missing} (\code{NA}), as many as it counts, and
  carries the counts in its field \code{counts}.
}
\seealso{\code{\link{taxon_lineage}}, \code{\link{taxon_dist}}.}
\examples{
taxonomy <- read_taxonomy(system.file("extdata", "nodes.dmp", package = "morvane"))
# E. coli and Salmonella enterica: Enterobacteriaceae (543)
taxon_lca(taxonomy, c(562, 28901))

# Reads and the tax ids of their hits
hits <- data.frame(read = c("r1", "r1", "r2", "r2", "r2", "r3"),
                   tax_id = c(562, 28901, 9606, 9605, 4932, 123456789))
taxon_lca(taxonomy, hits$tax_id, hits$read)

# Majority votes: the taxon of at least 60\% of each read's hits
hits <- data.frame(read = c("r1", "r1", "r1", "r2", "r2"),
                   tax_id = c(562, 562, 28901, 9606, 4932))
taxon_lca(taxonomy, hits$tax_id, hits$read, fraction = 0.6)
taxon_lca(taxonomy, hits$tax_id, hits$read, fraction = 0.6, weights = c(1, 1, 5, 2, 1))

# What each answer rests on, leaving out the hits on humans
td <- read_taxdump(system.file("extdata", package = "morvane"))
taxon_lca(td, hits$tax_id, hits$read, exclude = "Homo sapiens", evidence = TRUE)
taxon_lca(td, c(562, 28901, NA), missing = "na")
}

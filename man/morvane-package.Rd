\name{morvane-package}
\alias{morvane-package}
\alias{morvane}
\docType{package}
\title{Fast taxonomy dump files in R}
\description{
Reads taxonomy dump files in the NCBI Taxonomy format (\file{names.dmp},
\file{nodes.dmp} and the other tables of \file{taxdump.tar.gz}), and
taxonomies kept as lineage tables (GTDB, SILVA, Greengenes, QIIME 2);
indexes their names, and answers lineages, ranks, common ancestors,
descendants, taxonomic distances, and the tables users hold (profiles, hit
tables). The reading, the name index and the distances run in native code;
everything else is vectorised R over them.
}
\details{
Every function by task. Those that take a taxdump (or one of its parts)
take it as their first argument \code{x}; tax ids are \code{tax_ids}; name
queries are \code{names}; \code{as_names} switches tax ids for scientific
names, and is \code{TRUE} wherever \code{x} holds names.
\describe{
  \item{Get a taxonomy}{\code{\link{read_taxdump}} (a dump folder or
    archive: the tree, the name index, the merged and the deleted tax ids);
    \code{\link{taxdump_download}} and \code{\link{taxdump}} (NCBI's current
    dump or a dated release, kept verified in a cache with its store;
    \code{\link{taxdump_cache}}, \code{\link{taxdump_dir}});
    \code{\link{read_lineages}} (a taxdump from lineage tables, with tax ids
    that stay across builds; \code{\link{key_tax_ids}} for its keys).}
  \item{Keep it for every session}{\code{\link{save_taxdump}} and
    \code{\link{open_taxdump}}: a store that opens in a fraction of a
    second and reads only what a question needs.}
  \item{Names}{\code{\link{find_taxa}} (every match of each name, exact or
    within a few edits), \code{\link{taxon_id}} (one tax id per name),
    \code{\link{clean_names}} (names as other tools write them),
    \code{\link{taxon_names}} (scientific names, or all names of a taxon),
    \code{\link{taxon_resolve}} (lineage strings back to tax ids).}
  \item{The tree}{\code{\link{taxon_rank}}, \code{\link{taxon_parent}},
    \code{\link{taxon_children}}, \code{\link{taxon_lineage}},
    \code{\link{taxon_lineage_table}}, \code{\link{taxon_ranks}} (one column
    per rank, gaps filled on request), \code{\link{taxon_descendants}},
    \code{\link{taxon_subtree}} (an \code{ape::phylo}),
    \code{\link{taxon_lca}} (lowest common ancestors and majority votes,
    with the evidence they rest on), \code{\link{taxon_current}} (old tax
    ids to current ones).}
  \item{Lineages as text}{\code{\link{taxon_lineage_string}} (ranked
    strings such as GTDB's), \code{\link{taxon_lineage_text}} (whole
    lineages, one string each) and \code{\link{write_lineages}} (straight to
    a file).}
  \item{Tables users hold}{\code{\link{taxon_profile}} (counts rolled up
    the tree, per sample), \code{\link{taxon_hits}} (the LCA or vote of the
    top hits of BLAST, DIAMOND or MMseqs2 tables, in chunks and on
    workers).}
  \item{Distances}{\code{\link{taxon_dist}}: every pairwise distance among
    a set of taxa as a \code{\link[stats]{dist}} object.}
  \item{Releases and other tools}{\code{\link{taxdump_changes}} (what
    changed between two releases), \code{\link{taxon_update}} (old tax ids
    answered in a newer release), \code{\link{write_taxdump}} (NCBI's dump
    files of any taxdump, or of a subset).}
  \item{One table at a time}{\code{\link{read_dmp}} (any dump table as a
    data frame), \code{\link{name_index}} (the name index of a
    \file{names.dmp}), \code{\link{read_taxonomy}} (the tree of a
    \file{nodes.dmp}).}
  \item{A tour}{\code{\link{morvane_demo}} on the sample taxonomy that
    ships with the package.}
}
Errors, warnings and messages have classes under \code{morvane_error},
\code{morvane_warning} and \code{morvane_message}, with a kind for each
(\code{morvane_error_argument} for what was passed, \code{_input} for a
table that cannot be read as one, \code{_archive}, \code{_store},
\code{_download}; \code{morvane_warning_merged}, \code{_deleted},
\code{_deprecated}, ...), so that callers can tell them apart without
reading the message.

Two options change how the package works: \code{morvane.max_unpacked}, the
most bytes the tables read from one archive may take once unpacked (see
\code{\link{read_taxdump}}), and \code{morvane.cores}, the most child
processes that large tasks (\code{\link{write_taxdump}},
\code{\link{write_lineages}}, \code{\link{taxdump_changes}}) fork at once:
unset, as many as the machine's cores allow (up to 16); \code{1} for none,
for a session that must not fork.

The vignette \code{vignette("getting-started", package = "morvane")} walks
from a taxdump to names, lineages, ranks and distances.

The sample dumps used by the examples are
\code{system.file("extdata", c("names.dmp", "nodes.dmp"), package = "morvane")},
and the same two packed with a few merged and deleted tax ids as NCBI ships
them, \code{system.file("extdata", "taxdump.tar.gz", package = "morvane")}.
How the package is built, and what its R code guarantees to the native
routines, is written down in
\code{system.file("DESIGN.md", package = "morvane")}.
}
\keyword{package}

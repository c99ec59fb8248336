\name{read_lineages}
\alias{read_lineages}
\alias{key_tax_ids}
\title{A taxdump from a lineage table (GTDB, SILVA, Greengenes, QIIME 2, phyloseq)}
\description{
Builds a taxdump from a table of lineage strings with a key per row, the form
in which GTDB, SILVA, Greengenes, PR2, UNITE and QIIME 2 classifiers ship
their taxonomies, so that every function of the package answers it (names,
fuzzy search, lineages, ranks, LCAs, votes, lineage strings, distances, the
store, \code{\link{write_taxdump}}). The keys (genome accessions, feature ids)
are kept with the taxon of each: \code{key_tax_ids()} gives their tax ids.
Tax ids stay the same from build to build (see \sQuote{Tax ids}).
}
\usage{
read_lineages(x, keys = NULL, sep = ";", ranks = NULL, previous = NULL)
key_tax_ids(x, keys)
}
\arguments{
  \item{x}{for \code{read_lineages()}: the path of a file, a character vector
    of lineage strings (its names, if any, the keys), or a data frame or
    matrix (see \sQuote{Input}). For \code{key_tax_ids()}: a taxdump made by
    \code{read_lineages()}.}
  \item{keys}{for \code{read_lineages()}: \code{NULL}, or one key per lineage,
    replacing the keys that \code{x} gives. For \code{key_tax_ids()}: the keys
    to look up (numbers are taken as they are written).}
  \item{sep}{the separator of the fields of a lineage string.}
  \item{ranks}{\code{NULL}, or the rank of each field position for fields
    without a rank prefix (\code{c("domain", "phylum", ...)}); without it such
    fields are of rank \code{"no rank"}.}
  \item{previous}{\code{NULL}, or an earlier build of the same taxonomy by
    \code{read_lineages()}, whose tax ids the new build keeps (see
    \sQuote{Tax ids}).}
}
\value{
\code{read_lineages()}: a taxdump (class \code{"morvane_taxdump"}) with a
root of tax id 1 (\code{"root"}, \code{"no rank"}) above the top taxa, one
scientific name per taxon, the merged and deleted tax ids of a chain of
builds, and a field \code{keys}: a data frame of \code{key} and the
\code{tax_id} of its taxon (the deepest of its lineage). \code{source} says
where it came from, and so does its \code{release} (see
\code{\link{read_taxdump}}): the normalised path of a file, or
\code{"a data frame"} or \code{"lineage strings"}, with no date. \code{\link{save_taxdump}} keeps the keys in the store;
\code{open_taxdump()} reads them on the first \code{key_tax_ids()} or
\code{$keys}.

\code{key_tax_ids()}: the tax id of each key, \code{NA} for a key the build
does not hold. A key's lineage is then that of its tax id:
\code{taxon_lineage_string(x, key_tax_ids(x, keys))}.
}
\section{Input}{
A file (plain or compressed) is one of
\itemize{
  \item GTDB's taxonomy file, and Greengenes': a key, a tab, a lineage per line.
  \item QIIME 2's taxonomy table: a header naming a column \code{Taxon} (or
    \code{taxonomy}, \code{lineage}) as \code{Feature ID<TAB>Taxon<TAB>Confidence},
    lines starting with \code{#q2:} left out; the key is the first column.
  \item SILVA's taxonomy file, \code{path;<TAB>id<TAB>rank<TAB>...}: the key is
    SILVA's id, and the rank of each taxon the one of its own line.
  \item one lineage a line, the keys then the line numbers.
}
A data frame (or matrix) holds either a column of lineage strings (named
\code{Taxon}, \code{taxonomy} or \code{lineage}, else its first character
column), the keys in the first other column; or one column per rank, as a
phyloseq tax table (at least two columns named by ranks such as
\code{Kingdom}, \code{Phylum}, ..., \code{Species}, in lineage order), the
keys in its one other character column or else its row names. A vector of
strings without names is keyed by position (\code{"1"}, \code{"2"}, ...).
}
\section{Ranks and clean-up}{
A field's rank comes from its prefix: \code{d__} domain, \code{k__}
kingdom, \code{sk__} superkingdom, \code{p__}, \code{c__}, \code{o__},
\code{f__}, \code{g__}, \code{s__}, \code{t__} (strain), \code{r__} (realm),
SILVA's levels \code{D_0__} to \code{D_6__} (domain to species), and the
ranks that \code{\link{taxon_lineage_string}} writes in full
(\code{subspecies__}, \code{no_rank__}); an unknown prefix gives
\code{"no rank"}. A rank table's ranks are its column names in lower case,
and a prefix on its values is dropped. Each field is cleaned as users' files
need: blanks around it and after its prefix are dropped and runs of blanks
inside become one space; a field that is empty or a prefix alone
(\code{g__}, \code{s__}) is left out, so a trailing separator is nothing; a
species of one word right after a genus is read with the genus name before
it (Greengenes' \code{g__Escherichia;s__coli} is \emph{Escherichia coli}),
unless it starts with the genus and an underscore as UNITE writes species
(\code{s__Penicillium_chrysogenum}).
Nothing else is changed (underscores stay, as in GTDB's \code{Bacillus_A}).

A taxon is its rank, its name and its parent: the same name at two ranks
(GTDB's phylum and class of one name) or under two parents (SILVA's
homonyms) gives two taxa; the same fields under one parent give one.

An input error (class \code{morvane_error_input}) names the rows that are not
a lineage: no field that names a taxon (an empty line, a key without a
lineage), a rank twice in one lineage, \code{NA} or a line break; keys that
repeat are one too.
}
\section{Tax ids}{
A taxon's tax id is a hash of its rank and name, or of its path (the rank
and name of it and of every taxon above it) where another taxon of the build
has the same rank and name: the same taxon gets the same id in every build
and on every machine. Ids lie from 2 to 1,073,741,823. Two taxa whose ids
would be the same are settled in the byte order of their paths: the first
keeps its id, the others take the next hash, and a message of class
\code{morvane_message_collision} lists them (its field \code{paths} holds
them).

With \code{previous}, every taxon of the same path as one of the earlier
build keeps its tax id; a new taxon gets an id that no build of the chain
used (the earlier build's nodes, merged and deleted ids, all of which the
new build carries on); a taxon that is gone is merged into the taxon that
now holds all its keys at its rank (at its depth, for a taxon of no rank),
and deleted when its keys are spread or gone. Merges into a taxon that is
gone follow it. \code{\link{taxdump_changes}} and
\code{\link{taxon_update}} so read a chain of builds as they read NCBI's
releases.
}
\seealso{
\code{\link{write_taxdump}}, to write a build as NCBI dump files;
\code{\link{taxdump_changes}}.
}
\examples{
x <- read_lineages(c(
  "RS_GCF_000005845.2" = paste0("d__Bacteria;p__Pseudomonadota;c__Gammaproteobacteria;",
    "o__Enterobacterales;f__Enterobacteriaceae;g__Escherichia;s__Escherichia coli"),
  "GB_GCA_000008085.1" = paste0("d__Archaea;p__Nanoarchaeota;c__Nanoarchaeia;",
    "o__Nanoarchaeales;f__Nanoarchaeaceae;g__Nanoarchaeum;s__Nanoarchaeum equitans")))
x
ids <- key_tax_ids(x, c("RS_GCF_000005845.2", "GB_GCA_000008085.1"))
taxon_lineage_string(x, ids)
taxon_names(x, taxon_lca(x, ids))
}

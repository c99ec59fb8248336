\name{morvane_demo}
\alias{morvane_demo}
\title{A tour of morvane on the sample taxonomy}
\description{
  Runs the package's main steps on the small sample taxonomy that ships in
  \file{extdata}: reads the sample \file{taxdump.tar.gz} (the sample
  \file{nodes.dmp} and \file{names.dmp} with a few merged and deleted tax
  ids) with \code{\link{read_taxdump}}, finds a few taxa by name in mixed
  letter case (one of them by a non-ASCII common name), prints their
  scientific names and the path distances among them, and shows the current
  tax ids of the merged and deleted ones, the lineage of
  \emph{Escherichia coli}, the ranks table of the taxa found, and their
  lowest common ancestors, of all of them and per superkingdom. Last it
  draws a dendrogram of the taxa (average-linkage
  \code{\link[stats]{hclust}} of the distances) and, when the package
  \pkg{ape} is installed, beside it the taxonomy tree that joins them
  (\code{\link{taxon_subtree}}): into the PNG file \code{png_file} when
  one is given, on the current graphics device in an interactive session,
  and nowhere otherwise.
}
\usage{
morvane_demo(png_file = NULL)
}
\arguments{
  \item{png_file}{path of a PNG file to write the picture to, or
    \code{NULL} (the default) to draw it on the screen in an interactive
    session; the demo prints the full path it wrote.}
}
\details{
  The PNG device uses cairo where R has it, so that no display is needed;
  elsewhere it uses the platform's default PNG device.
}
\value{
  Invisibly, a list: \code{taxa}, the matches of \code{\link{find_taxa}};
  \code{dist}, the distances of \code{\link{taxon_dist}} among the taxa
  found; \code{tree}, the \code{hclust} object; \code{taxdump}, the
  taxdump read from the sample archive; \code{lineage}, \code{ranks} and
  \code{lca}, the lineage, ranks table and lowest common ancestors shown;
  \code{subtree}, the \code{phylo} tree drawn (\code{NULL} without
  \pkg{ape}); \code{png_file}, the path written, or \code{NULL}.
}
\seealso{\code{\link{read_taxdump}}, \code{\link{name_index}}, \code{\link{find_taxa}},
  \code{\link{taxon_names}}, \code{\link{read_taxonomy}},
  \code{\link{taxon_dist}}, \code{\link{taxon_current}},
  \code{\link{taxon_lineage}}, \code{\link{taxon_ranks}},
  \code{\link{taxon_lca}}, \code{\link{taxon_subtree}}.}
\examples{
demo <- morvane_demo(png_file = file.path(tempdir(), "morvane-demo.png"))
demo$dist
}

\name{morvane_demo}
\alias{morvane_demo}
\title{A tour of morvane on the sample taxonomy}
\description{
  Runs the package's main steps on the small sample taxonomy that ships in
  \file{extdata}: builds the name index of \file{names.dmp}, finds a few taxa
  by name in mixed letter case (one of them by a non-ASCII common name),
  prints their scientific names, reads the tree of \file{nodes.dmp}, prints
  the path distances among the taxa, and writes a dendrogram of the taxa
  (average-linkage \code{\link[stats]{hclust}} of the distances) to a PNG
  file whose path it prints.
}
\usage{
morvane_demo(png_file = tempfile("morvane-demo-", tmpdir = dirname(tempdir()),
                                 fileext = ".png"))
}
\arguments{
  \item{png_file}{path of the PNG file to write. The default is a new file
    in the system's temporary folder (not in the session's own temporary
    folder, so that the picture outlives an \command{Rscript} run).}
}
\details{
  The PNG device uses cairo where R has it, so that no display is needed;
  elsewhere it uses the platform's default PNG device.
}
\value{
  Invisibly, a list: \code{taxa}, the matches of \code{\link{find_taxa}};
  \code{dist}, the distances of \code{\link{taxon_dist}} among the taxa
  found; \code{tree}, the \code{hclust} object; \code{png_file}, the path
  written.
}
\seealso{\code{\link{name_index}}, \code{\link{find_taxa}},
  \code{\link{taxon_names}}, \code{\link{read_taxonomy}},
  \code{\link{taxon_dist}}.}
\examples{
demo <- morvane_demo(tempfile(fileext = ".png"))
demo$dist
}

# A tour of the package on the sample taxonomy that ships with it.

morvane_demo <- function(png_file = NULL) {
  if (!is.null(png_file)) png_file <- check_string(png_file, "png_file")
  archive <- system.file("extdata", "taxdump.tar.gz", package = "morvane", mustWork = TRUE)

  cat("== The sample taxonomy as NCBI ships it, read from", archive, "\n")
  taxdump <- read_taxdump(archive)
  print(taxdump)

  cat("\n== Taxa found by name (letter case ignored)\n")
  queries <- c("escherichia COLI", "SALMONELLA enterica", "homo sapiens",
    "hominidae", "SACCHAROMYCES cerevisiae", "B\u00e4ckerhefe")
  hits <- find_taxa(taxdump, queries)
  print(hits)
  tax_ids <- unique(hits$tax_id[!is.na(hits$tax_id)])

  cat("\n== Their scientific names\n")
  scientific <- taxon_names(taxdump, tax_ids)
  print(data.frame(tax_id = tax_ids, scientific_name = scientific))

  cat("\n== Path distances (edges between two taxa), labelled by name\n")
  d <- taxon_dist(taxdump, tax_ids, method = "path")
  print(d)

  cat("\n== Current tax ids of 12, 100, 200 (merged), 7 (deleted) and 562\n")
  print(taxon_current(taxdump, c(12L, 100L, 200L, 7L, 562L)))

  cat("\n== Lineage of Escherichia coli, from the root\n")
  lineage <- taxon_lineage(taxdump, 562L, as_names = TRUE)
  cat(paste(lineage[[1L]], collapse = " > "), "\n")

  cat("\n== Ranks of the taxa found\n")
  ranks <- taxon_ranks(taxdump, tax_ids)
  print(ranks)

  cat("\n== Lowest common ancestors: of all of them, and per superkingdom\n")
  lca_all <- taxon_lca(taxdump, tax_ids)
  groups <- ranks[["superkingdom"]]
  lca <- taxon_lca(taxdump, tax_ids, groups = groups)
  print(data.frame(group = c("all", names(lca)), lca = c(lca_all, lca),
    name = taxon_names(taxdump, c(lca_all, lca)), row.names = NULL))

  # The taxonomy tree of the taxa found, where ape can hold it, beside the
  # dendrogram of their distances.
  subtree <- NULL
  if (requireNamespace("ape", quietly = TRUE)) subtree <- taxon_subtree(taxdump, tax_ids)

  named <- d
  attr(named, "Labels") <- scientific
  tree <- stats::hclust(named, method = "average")
  if (!is.null(png_file)) {
    demo_png(png_file, tree, subtree)
    cat("\n", if (is.null(subtree)) "Dendrogram" else "Dendrogram and taxonomy tree",
      " written to ", normalizePath(png_file), "\n", sep = "")
  } else if (interactive()) {
    demo_plot(tree, subtree)
  } else {
    cat("\nGive morvane_demo(png_file = \"morvane-demo.png\") to keep the",
      "dendrogram of these taxa as a picture.\n")
  }

  invisible(list(taxa = hits, dist = d, tree = tree, taxdump = taxdump,
    lineage = lineage, ranks = ranks, lca = c(all = lca_all, lca), subtree = subtree,
    png_file = png_file))
}

# The dendrogram of the taxa and, where ape is installed, their taxonomy tree.
demo_plot <- function(tree, subtree) {
  old <- graphics::par(no.readonly = TRUE)
  on.exit(graphics::par(old))
  if (!is.null(subtree)) graphics::par(mfrow = c(1L, 2L))
  graphics::par(mar = c(1, 4, 3, 1))
  graphics::plot(tree, main = "Sample taxa, average linkage of path distances",
    xlab = "", sub = "", ylab = "path distance")
  if (!is.null(subtree)) {
    graphics::par(mar = c(1, 1, 3, 1))
    graphics::plot(subtree, main = "Their taxonomy tree (edges in taxonomy edges)",
      show.node.label = TRUE, cex = 0.9, no.margin = FALSE)
  }
}

# The same drawn into a PNG file: with cairo where R has it, so that no
# display is needed, elsewhere with the platform's default PNG device.
demo_png <- function(png_file, tree, subtree) {
  device <- list(png_file, width = if (is.null(subtree)) 720 else 1200, height = 480)
  if (capabilities("cairo")) device$type <- "cairo"
  do.call(grDevices::png, device)
  on.exit(grDevices::dev.off())
  demo_plot(tree, subtree)
}

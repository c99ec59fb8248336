# A tour of the package on the sample taxonomy that ships with it.

morvane_demo <- function(png_file = tempfile("morvane-demo-", tmpdir = dirname(tempdir()),
                                              fileext = ".png")) {
  png_file <- check_string(png_file, "png_file")
  names_file <- system.file("extdata", "names.dmp", package = "morvane", mustWork = TRUE)
  nodes_file <- system.file("extdata", "nodes.dmp", package = "morvane", mustWork = TRUE)

  cat("== Name index of", names_file, "\n")
  index <- name_index(names_file)
  print(index)

  cat("\n== Taxa found by name (letter case ignored)\n")
  queries <- c("escherichia COLI", "SALMONELLA enterica", "homo sapiens",
    "hominidae", "SACCHAROMYCES cerevisiae", "B\u00e4ckerhefe")
  hits <- find_taxa(index, queries)
  print(hits)
  tax_ids <- unique(hits$tax_id[!is.na(hits$tax_id)])

  cat("\n== Their scientific names\n")
  scientific <- taxon_names(index, tax_ids)
  print(data.frame(tax_id = tax_ids, scientific_name = scientific))

  cat("\n== Taxonomy tree of", nodes_file, "\n")
  taxonomy <- read_taxonomy(nodes_file)
  print(taxonomy)

  cat("\n== Path distances (edges between two taxa), labelled by tax id\n")
  d <- taxon_dist(taxonomy, tax_ids, method = "path")
  print(d)

  named <- d
  attr(named, "Labels") <- scientific
  tree <- stats::hclust(named, method = "average")
  # Cairo draws without a display; elsewhere the platform's default device.
  device <- list(png_file, width = 720, height = 480)
  if (capabilities("cairo")) device$type <- "cairo"
  do.call(grDevices::png, device)
  tryCatch({
    graphics::par(mar = c(1, 4, 3, 1))
    graphics::plot(tree, main = "Sample taxa, average linkage of path distances",
      xlab = "", sub = "", ylab = "path distance")
  }, finally = grDevices::dev.off())
  cat("\nDendrogram written to", png_file, "\n")

  invisible(list(taxa = hits, dist = d, tree = tree, png_file = png_file))
}

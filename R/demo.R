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

  cat("\n== The same sample as a taxdump, read from its archive\n")
  dump_dir <- tempfile("morvane-demo-")
  dir.create(dump_dir)
  on.exit(unlink(dump_dir, recursive = TRUE), add = TRUE)
  file.copy(c(names_file, nodes_file), dump_dir)
  # Two merged tax ids, as NCBI's merged.dmp lists them.
  cat("12\t|\t562\t|\n", "4931\t|\t4932\t|\n", sep = "",
    file = file.path(dump_dir, "merged.dmp"))
  archive <- file.path(dump_dir, "taxdump.tar.gz")
  # The archive holds the tables at its top, as NCBI's does: made from
  # inside the folder.
  old_wd <- setwd(dump_dir)
  tryCatch(utils::tar(archive, c("nodes.dmp", "names.dmp", "merged.dmp"),
    compression = "gzip", tar = "internal"), finally = setwd(old_wd))
  taxdump <- read_taxdump(archive)
  print(taxdump)
  cat("\nCurrent tax ids of 12, 4931 (merged) and 562:",
    taxon_current(taxdump, c(12L, 4931L, 562L)), "\n")

  cat("\n== Lineage of Escherichia coli, from the root\n")
  lineage <- taxon_lineage(taxdump, 562L, names = TRUE)
  cat(paste(lineage[[1L]], collapse = " > "), "\n")

  cat("\n== Ranks of the taxa found\n")
  ranks <- taxon_ranks(taxdump, tax_ids)
  print(ranks)

  cat("\n== Lowest common ancestors: of all of them, and per superkingdom\n")
  lca_all <- taxon_lca(taxdump, tax_ids)
  groups <- ranks[["superkingdom"]]
  lca <- taxon_lca(taxdump, tax_ids, groups = groups)
  print(data.frame(group = c("all", names(lca)), lca = c(lca_all, lca),
    name = taxon_names(taxdump$names, c(lca_all, lca)), row.names = NULL))

  # The taxonomy tree of the taxa found, where ape can hold it, beside the
  # dendrogram of their distances.
  subtree <- NULL
  if (requireNamespace("ape", quietly = TRUE)) subtree <- taxon_subtree(taxdump, tax_ids)

  named <- d
  attr(named, "Labels") <- scientific
  tree <- stats::hclust(named, method = "average")
  # Cairo draws without a display; elsewhere the platform's default device.
  device <- list(png_file, width = if (is.null(subtree)) 720 else 1200, height = 480)
  if (capabilities("cairo")) device$type <- "cairo"
  do.call(grDevices::png, device)
  tryCatch({
    if (!is.null(subtree)) graphics::par(mfrow = c(1L, 2L))
    graphics::par(mar = c(1, 4, 3, 1))
    graphics::plot(tree, main = "Sample taxa, average linkage of path distances",
      xlab = "", sub = "", ylab = "path distance")
    if (!is.null(subtree)) {
      graphics::par(mar = c(1, 1, 3, 1))
      graphics::plot(subtree, main = "Their taxonomy tree (edges in taxonomy edges)",
        show.node.label = TRUE, cex = 0.9, no.margin = FALSE)
    }
  }, finally = grDevices::dev.off())
  cat("\n", if (is.null(subtree)) "Dendrogram" else "Dendrogram and taxonomy tree",
    " written to ", png_file, "\n", sep = "")

  invisible(list(taxa = hits, dist = d, tree = tree, taxdump = taxdump,
    lineage = lineage, ranks = ranks, lca = c(all = lca_all, lca), subtree = subtree,
    png_file = png_file))
}

# A valid depth and pre-order: the root first at depth 1, every other node one
# deeper than its parent, and the subtree of every node on the positions right
# after it (checked against the root paths, so that no node's own parent
# table is trusted).
expect_tree <- function(tx, paths) {
  n <- length(tx$tax_id)
  expect_identical(tx$depth, lengths(paths))
  expect_setequal(tx$position, seq_len(n))
  size <- tabulate(unlist(paths), n)
  contiguous <- vapply(seq_len(n), function(v) {
    below <- vapply(paths, function(p) v %in% p, TRUE)
    setequal(tx$position[below], tx$position[v] + seq_len(size[v]) - 1L)
  }, TRUE)
  expect_identical(tx$tax_id[!contiguous], integer(0))
}

test_that("the sample taxonomy gets depths from the root and a pre-order", {
  tx <- read_taxonomy(sample_file("nodes.dmp"))
  expect_s3_class(tx, "morvane_taxonomy")
  depth <- setNames(tx$depth, tx$tax_id)
  expect_identical(unname(depth[c("1", "131567", "2", "2759", "562", "28901", "9606", "4932")]),
    c(1L, 2L, 3L, 3L, 9L, 9L, 7L, 6L))
  expect_identical(tx$rank[tx$tax_id == 562], "species")
  expect_tree(tx, root_paths(tx$tax_id, tx$parent))
  # Siblings keep their file order: Bacteria (2) before Eukaryota (2759).
  expect_lt(tx$position[tx$tax_id == 2], tx$position[tx$tax_id == 2759])

  # The three-field layout reads to the same object.
  lines <- strsplit(readLines(sample_file("nodes.dmp")), "\t|\t", fixed = TRUE)
  f <- local_nodes_file(sapply(lines, `[`, 1), sapply(lines, `[`, 2), sapply(lines, `[`, 3))
  expect_identical(sealed_fields(read_taxonomy(f)), sealed_fields(tx))
  expect_output(print(tx), "19 nodes, root 1, depths 1 to 9")
})

test_that("random trees, deep and bushy, in any row order", {
  set.seed(1)
  shapes <- list(list(1L, 10, FALSE), list(3L, 10, TRUE), list(50L, 1e6, FALSE),
    list(4L, 1e6, TRUE))
  for (shape in shapes) {
    tr <- random_tree(300, shape[[1]], shape[[2]], shape[[3]])
    tx <- read_taxonomy(local_nodes_file(tr$tax_id, tr$parent, full = TRUE))
    expect_tree(tx, root_paths(tr$tax_id, tr$parent))
  }
  # A root alone.
  tx <- read_taxonomy(local_nodes_file(7, 7))
  expect_identical(c(tx$depth, tx$position), c(1L, 1L))
})

test_that("read_taxonomy names what is wrong with the tree", {
  cases <- list(
    list(c(1, 2, 3, 4), c(1, 1, 4, 3), "cycle of parents: tax ids (3, 4|4, 3) \\(2 nodes"),
    list(c(1, 2, 3, 4, 5), c(1, 3, 4, 3, 4), "cycle of parents: tax ids (3, 4|4, 3) \\(4 nodes"),
    list(c(1, 2, 3), c(1, 1, 9), "parents that are not nodes: 9 \\(parent of 3\\)"),
    list(c(1, 2, 3), c(1, 1, NA), "parents that are not nodes: NA \\(parent of 3\\)"),
    list(c(1, 2, 3), c(1, 0, -4), "parents that are not nodes: 0 \\(parent of 2\\), -4"),
    list(c(1, 2e9, 3), c(1, 1, 7), "parents that are not nodes: 7 \\(parent of 3\\)"),
    list(c(1, 2, 2), c(1, 1, 1), "duplicated tax ids: 2"),
    list(c(2e9, 1, 2e9), c(2e9, 2e9, 2e9), "duplicated tax ids: 2000000000"),
    list(c(1, 2), c(2, 1), "no root"),
    list(c(1, 2, 3), c(1, 2, 1), "more than one root .*: 1, 2"),
    list(c(1, NA, 3), c(1, 1, 1), "rows without a valid tax id: row 2"),
    # Numbers beyond R's integers saturate in the column reader, or give NA:
    # neither is taken for a tax id.
    list(c("1", "3000000000", "3"), c(1, 1, 1), "tax ids out of range .*: row 2"),
    list(c("1", "2", "-3000000000"), c(1, 1, 1), "(tax ids out of range|without a valid tax id).*: row 3"),
    list(c("1", "-2147483648", "3"), c(1, 1, 1), "rows without a valid tax id: row 2"),
    list(c(1, 2, 3), c("1", "1", "2147483647"), "parents out of range .*2147483647 \\(parent of 3\\)")
  )
  for (case in cases) {
    f <- local_nodes_file(case[[1]], case[[2]])
    expect_error(read_taxonomy(f), paste0("`file` ", ".*", case[[3]]),
      class = "morvane_error_input")
  }
  empty <- withr::local_tempfile()
  file.create(empty)
  expect_error(read_taxonomy(empty), "`file` holds no node", class = "morvane_error_input")
  expect_error(read_taxonomy(file.path(tempdir(), "no-such-nodes.dmp")), "`file`",
    class = "morvane_error_argument")
  expect_error(read_taxonomy(c(sample_file("nodes.dmp"), sample_file("nodes.dmp"))), "`file`",
    class = "morvane_error_argument")
})

test_that("distances equal the formulas on brute-force LCAs, with repeats and missing taxa", {
  set.seed(2)
  shapes <- list(list(1L, 10, FALSE), list(4L, 10, TRUE), list(40L, 1e6, FALSE))
  for (shape in shapes) {
    tr <- random_tree(120, shape[[1]], shape[[2]], shape[[3]])
    tx <- read_taxonomy(local_nodes_file(tr$tax_id, tr$parent))
    paths <- root_paths(tx$tax_id, tx$parent)
    # Repeats, the root, and tax ids that are not nodes (NA and unknown ids),
    # also at the start and end of the tree order.
    ids <- c(sample(tr$tax_id, 40, replace = TRUE), tr$tax_id[1:3], tr$tax_id[1:3],
      tx$tax_id[tx$parent == tx$tax_id], NA, 0L, -5L, 10L * 120L + 1L)
    ids <- sample(ids)
    rows <- match(ids, tx$tax_id)
    for (method in c("path", "half_path", "relative", "inverse_lca")) {
      d <- taxon_dist(tx, ids, method)
      expect_equal(as.vector(d), brute_dist(paths, rows, method), tolerance = 1e-14)
      expect_identical(attr(d, "method"), method)
    }
  }
  d <- taxon_dist(tx, ids)
  expect_s3_class(d, "dist")
  expect_identical(attr(d, "Size"), length(ids))
  expect_identical(attr(d, "Labels"), as.character(ids))
  expect_identical(dim(as.matrix(d)), c(length(ids), length(ids)))
  # Doubles are taken as tax ids too.
  expect_identical(taxon_dist(tx, as.double(ids)), d)
})

test_that("few or no known taxa", {
  tx <- read_taxonomy(sample_file("nodes.dmp"))
  for (ids in list(integer(0), 562L, NA, c(NA, 5L, 6L))) {
    d <- taxon_dist(tx, ids)
    expect_s3_class(d, "dist")
    expect_identical(attr(d, "Size"), length(ids))
    expect_true(all(is.na(d)))
  }
  expect_identical(as.vector(taxon_dist(tx, c(562, 562), "inverse_lca")), 0)
  # An ancestor and its descendant: no common-node zero.
  expect_identical(as.vector(taxon_dist(tx, c(561, 562, 1), "inverse_lca")), c(1 / 8, 1, 1))
})

test_that("path distances equal ape's node distances on the Greengenes tree", {
  skip_if_not_installed("ape")
  tx <- read_taxonomy(shared_dump("greengenes", "nodes.dmp"))
  expect_identical(length(tx$tax_id), 3094L)

  # ape numbers the leaves 1..Ntip and the other nodes from Ntip + 1, the
  # root first.
  n <- length(tx$tax_id)
  up <- match(tx$parent, tx$tax_id)
  root <- which(up == seq_len(n))
  leaf <- !seq_len(n) %in% up[-root]
  inner <- c(root, setdiff(which(!leaf), root))
  num <- integer(n)
  num[leaf] <- seq_len(sum(leaf))
  num[inner] <- sum(leaf) + seq_along(inner)
  edges <- setdiff(seq_len(n), root)
  phy <- structure(list(edge = cbind(num[up[edges]], num[edges]), Nnode = length(inner),
    tip.label = as.character(tx$tax_id[leaf]), edge.length = rep(1, length(edges))),
    class = "phylo")
  ape_d <- ape::dist.nodes(phy)

  d <- taxon_dist(tx, tx$tax_id)
  expect_equal(as.matrix(d), ape_d[num, num], ignore_attr = TRUE)

  # The other methods follow from path lengths and depths.
  set.seed(3)
  rows <- sample.int(n, 300)
  path <- ape_d[num[rows], num[rows]]
  t <- outer(tx$depth[rows], tx$depth[rows], "+")
  v <- (t - path) / 2
  same <- outer(rows, rows, "==")
  expected <- list(half_path = path / 2, relative = 1 - 2 * v / t,
    inverse_lca = ifelse(same, 0, 1 / v))
  for (method in names(expected)) {
    m <- as.matrix(taxon_dist(tx, tx$tax_id[rows], method))
    expect_equal(m, expected[[method]], ignore_attr = TRUE, tolerance = 1e-14)
  }
})

test_that("taxon_dist rejects bad arguments, naming them", {
  tx <- read_taxonomy(sample_file("nodes.dmp"))
  cases <- list(
    list(list(), 562, "path", "`x` must be a taxonomy"),
    list(unclass(tx), 562, "path", "`x` must be a taxonomy"),
    list(tx, "abc", "path", "`tax_ids` must"),
    list(tx, factor("a"), "path", "`tax_ids` must"),
    list(tx, TRUE, "path", "`tax_ids` must be a vector of whole numbers"),
    list(tx, list(562), "path", "`tax_ids` must be a vector of whole numbers"),
    list(tx, 562.5, "path", "`tax_ids` must hold whole numbers"),
    list(tx, Inf, "path", "`tax_ids` must hold whole numbers"),
    list(tx, 2^31, "path", "`tax_ids` must hold values"),
    list(tx, 562, "manhattan", "`method` must be one of"),
    list(tx, 562, NA_character_, "`method` must be one of"),
    list(tx, 562, c("path", "relative"), "`method` must be one of"),
    list(tx, 562, 1, "`method` must be one of")
  )
  for (case in cases) {
    expect_error(taxon_dist(case[[1]], case[[2]], case[[3]]), case[[4]],
      class = "morvane_error_argument")
  }
})

test_that("an edited taxonomy object is an error from every function, never a wrong answer", {
  tx <- read_taxonomy(sample_file("nodes.dmp"))
  n <- length(tx$tax_id)
  ids <- c(562, 28901, 9606, 4932, 1)
  damage <- list(
    function(x) { x$id_rows <- NULL; x },
    function(x) { x$seal <- NULL; x },
    function(x) { x$depth <- as.double(x$depth); x },
    function(x) { x$position <- x$position[-1]; x },
    function(x) { x$rank <- NULL; x },
    function(x) { x$tax_id <- integer(0); x },
    function(x) { x$id_sorted <- rev(x$id_sorted); x },
    function(x) { x$id_rows <- rev(x$id_rows); x },
    function(x) { x$id_rows[] <- n + 5L; x },
    function(x) { x$id_table[] <- 1L; x },
    function(x) { x$preorder <- rev(x$preorder); x },
    function(x) { x$depth[] <- 0L; x },
    function(x) { x$depth[3] <- 7L; x },
    function(x) { x$depth[] <- NA_integer_; x },
    function(x) { x$position[] <- NA_integer_; x },
    function(x) { x$position <- rev(x$position); x },
    function(x) { x$parent_row[] <- seq_len(n)[c(2:n, 1)]; x },
    function(x) { x$parent_row[] <- 0L; x },
    function(x) { x$parent_row[5] <- 5L; x },
    function(x) { x$parent_row[] <- n + 1L; x },
    function(x) { x$position <- rev(x$position); x$parent_row[] <- seq_len(n); x },
    function(x) { x$tax_id[2] <- 7L; x },
    function(x) { attr(x$depth, "names") <- x$tax_id; x }
  )
  calls <- list(
    function(x) taxon_dist(x, ids),
    function(x) taxon_rank(x, ids),
    function(x) taxon_parent(x, ids),
    function(x) taxon_lineage(x, ids),
    function(x) taxon_ranks(x, ids),
    function(x) taxon_lca(x, ids),
    function(x) taxon_lca(x, ids, c(1, 1, 2, 2, 2)),
    function(x) taxon_descendants(x, 2759),
    function(x) print(x)
  )
  if (requireNamespace("ape", quietly = TRUE)) calls <- c(calls, function(x) taxon_subtree(x, ids))
  for (i in seq_along(damage)) {
    bad <- damage[[i]](tx)
    for (j in seq_along(calls)) {
      expect_error(capture.output(calls[[j]](bad)), "`(x|taxonomy)` is not an intact taxonomy",
        info = paste("damage", i, "call", j), class = "morvane_error_argument")
    }
  }
  # An intact object with a seal of its own making is checked in full once,
  # and answers.
  resealed <- tx
  resealed$seal <- new.env()
  expect_identical(taxon_lineage(resealed, 562), taxon_lineage(tx, 562))
  # The untouched object still answers, and so does a copy.
  copy <- tx
  copy$note <- "a field of the user's"
  expect_identical(as.vector(taxon_dist(copy, c(562, 9606))), 12)
})

test_that("base functions see a list; a restored taxonomy is checked once", {
  tx <- read_taxonomy(sample_file("nodes.dmp"))
  expect_output(str(tx), "List of 11")
  expect_identical(length(tx), 11L)
  expect_identical(seq_along(tx), 1:11)
  expect_identical(dim(summary(tx)), c(11L, 3L))
  expect_false(inherits(tx[1:3], "morvane_taxonomy"))
  expect_identical(names(unclass(tx))[1:3], c("tax_id", "parent", "rank"))
  expect_error(taxon_rank(unclass(tx), 562), "`x` must be a taxonomy from read_taxonomy[(][)]",
    class = "morvane_error_argument")

  f <- withr::local_tempfile(fileext = ".rds")
  saveRDS(tx, f)
  back <- readRDS(f)
  expect_identical(taxon_lineage(back, 562), taxon_lineage(tx, 562))
  expect_identical(taxon_dist(back, ids <- c(562, 9606, 4932)), taxon_dist(tx, ids))
  # Edited before saving: refused after restoring.
  bad <- tx
  bad$position <- rev(bad$position)
  saveRDS(bad, f)
  expect_error(taxon_lca(readRDS(f), c(562, 9606)), "`x` is not an intact taxonomy",
    class = "morvane_error_argument")
  # In a fresh process too.
  saveRDS(tx, f)
  out <- rscript_lines(sprintf(
    "library(morvane); x <- readRDS('%s'); cat(taxon_lca(x, c(562, 28901)), taxon_rank(x, 9606))", f))
  expect_identical(out[length(out)], "543 species")
})

test_that("the demo finds its taxa, prints their distances and writes a PNG", {
  png_file <- withr::local_tempfile(fileext = ".png")
  out <- capture.output(demo <- morvane_demo(png_file))
  expect_true(any(grepl(png_file, out, fixed = TRUE)))
  expect_true(any(grepl("Saccharomyces cerevisiae", out)))
  expect_identical(readBin(png_file, "raw", 8L),
    as.raw(c(0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a)))
  # Every query is found; the two yeast names are one taxon.
  expect_false(anyNA(demo$taxa$tax_id))
  ids <- c(562L, 28901L, 9606L, 9604L, 4932L)
  # Labelled by name, so that its plot reads.
  expect_identical(demo$dist, taxon_dist(read_taxdump(dirname(sample_file("nodes.dmp"))), ids))
  expect_identical(labels(demo$dist)[1:2], c("Escherichia coli", "Salmonella enterica"))
  expect_error(morvane_demo(NA_character_), "`png_file`", class = "morvane_error_argument")
})

test_that("names.dmp given as nodes.dmp says what it looks like", {
  for (f in list(sample_file("names.dmp"),
    local_names_dmp(c(1, 1, 2), c("root", "all", "Bacteria")))) {
    expect_error(read_taxonomy(f), "looks like names.dmp, not nodes.dmp",
      class = "morvane_error_input")
  }
})

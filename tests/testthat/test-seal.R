# The seal of the name index and the taxonomy: tables derived from one object
# never answer for another, edited copies are checked and then forgotten with
# them, and objects from elsewhere are checked once.

test_that("two taxonomies of the same shape keep their own tables", {
  a <- read_taxonomy(sample_file("nodes.dmp"))
  cols <- nodes_columns(sample_file("nodes.dmp"))
  cols$tax_id[cols$tax_id == 9606L] <- 9607L
  cols$parent[cols$parent == 9606L] <- 9607L
  b <- read_taxonomy(local_nodes_file(cols$tax_id, cols$parent, cols$rank))
  # Enough groups that both the table of positions by tax id and the range
  # minima are used, made first for `a`.
  g <- 70000L
  ids_a <- rep(c(9606L, 562L), g)
  ids_b <- rep(c(9607L, 562L), g)
  groups <- rep(seq_len(g), each = 2L)
  expect_identical(unname(taxon_lca(a, ids_a, groups))[1:3], rep(131567L, 3))
  got <- taxon_lca(b, ids_b, groups)
  expect_identical(unique(unname(got)), 131567L)
  expect_warning(expect_identical(unname(taxon_lca(b, c(9606L, 562L), c(1L, 1L))), 562L),
    class = "morvane_warning_unknown")
  expect_identical(unname(taxon_lca(b, c(9607L, 562L), c(1L, 1L))), 131567L)
})

test_that("copies edited and dropped free their memory", {
  skip_if(nzchar(Sys.getenv("MORVANE_SANITIZED")), "freed memory sits in quarantine")
  set.seed(3)
  n <- 200000L
  # Each node below one of the 50 made before it: a deep tree, made at once.
  tax_id <- seq_len(n)
  parent <- pmax(1L, tax_id - sample.int(50L, n, replace = TRUE))
  tx <- read_taxonomy(local_nodes_file(tax_id, parent))
  ids <- sample.int(n, 140000L, replace = TRUE)
  groups <- rep(1:70000, 2)
  invisible(taxon_lca(tx, ids, groups))
  invisible(gc())
  before <- sum(gc()[, 2])
  for (i in 1:12) {
    edited <- tx
    edited$rank[i] <- "species"
    expect_identical(taxon_rank(edited, i), "species")
    invisible(taxon_lca(edited, ids, groups))
  }
  rm(edited)
  invisible(gc())
  invisible(gc())
  # Each copy's rank vector and LCA tables take some 6 MB: twelve kept
  # would be about 70 MB.
  expect_lt(sum(gc()[, 2]) - before, 20)
  expect_identical(taxon_rank(tx, 1), "no rank")
})

test_that("an edited copy is checked in full and answers for itself", {
  index <- name_index(sample_file("names.dmp"))
  tx <- read_taxonomy(sample_file("nodes.dmp"))
  renamed <- tx
  renamed$rank[renamed$tax_id == 562L] <- "strain"
  expect_identical(taxon_rank(renamed, 562), "strain")
  expect_identical(taxon_rank(tx, 562), "species")
  broken <- tx
  broken$depth[1] <- 9L
  expect_error(taxon_rank(broken, 562), "`x` is not an intact taxonomy",
    class = "morvane_error_argument")
  expect_identical(taxon_rank(renamed, 562), "strain")
  # The sealed part of an index is its vectors; its file is a label.
  shifted <- index
  shifted$offset[1] <- shifted$offset[1] + 1L
  expect_error(find_taxa(shifted, "Homo"), "`x` is not an intact name index",
    class = "morvane_error_argument")
  expect_identical(taxon_id(index, "human"), 9606L)
})

test_that("two reads of one file are equal, and a restored copy answers as the original", {
  tx <- read_taxonomy(sample_file("nodes.dmp"))
  expect_true(isTRUE(all.equal(tx, read_taxonomy(sample_file("nodes.dmp")))))
  back <- unserialize(serialize(tx, NULL))
  expect_true(isTRUE(all.equal(back, tx)))
  expect_identical(taxon_lineage(back, c(562, 9606)), taxon_lineage(tx, c(562, 9606)))
  # A restored copy and an edit of it saved together: each is checked.
  both <- unserialize(serialize(list(tx, replace(tx, "rank", list(rev(tx$rank)))), NULL))
  expect_identical(taxon_rank(both[[1]], 562), "species")
  expect_identical(taxon_rank(both[[2]], 562), rev(tx$rank)[tx$tax_id == 562L])
})

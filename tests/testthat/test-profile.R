# taxon_profile() against a plain walk: every row climbs from its taxon to
# the root one parent at a time, adding its count to each taxon it passes
# (and to the first of the rank, when a rank is asked for).

# Own and clade counts per "sample|tax id", from the columns of nodes.dmp.
ref_profile <- function(tax_id, parent, rank, ids, counts, samples, at_rank = NULL) {
  own <- list()
  clade <- list()
  add <- function(tab, key, v) {
    tab[[key]] <- (if (is.null(tab[[key]])) 0 else tab[[key]]) + v
    tab
  }
  for (i in seq_along(ids)) {
    path <- rev(ref_lineage(tax_id, parent, ids[i]))
    if (!is.null(at_rank)) {
      hit <- path[rank[match(path, tax_id)] == at_rank][1]
      path <- if (is.na(hit)) NA else hit
    }
    for (t in path) {
      key <- paste(samples[i], t, sep = "|")
      clade <- add(clade, key, counts[i])
      own <- add(own, key, if (is.na(t) || t == ids[i]) counts[i] else 0)
    }
  }
  keys <- sort(names(clade))
  data.frame(key = keys, count = unlist(own[keys], use.names = FALSE),
    clade_count = unlist(clade[keys], use.names = FALSE))
}

as_keyed <- function(p) {
  sample <- if (is.null(p$sample)) "1" else as.character(p$sample)
  out <- data.frame(key = paste(sample, p$tax_id, sep = "|"), count = p$count,
    clade_count = p$clade_count)
  out[order(out$key), , drop = FALSE]
}

test_that("clade and rank counts match a walk up from each row, on random trees", {
  set.seed(29)
  for (reach in c(3L, 300L)) {
    tr <- random_tree(300, reach)
    rank <- sample(c("genus", "species", "no rank"), length(tr$tax_id), replace = TRUE)
    tx <- read_taxonomy(local_nodes_file(tr$tax_id, tr$parent, rank))
    m <- 400
    ids <- sample(tr$tax_id, m, replace = TRUE)
    counts <- sample(0:5, m, replace = TRUE)
    samples <- sample(c("s1", "s2", "s3"), m, replace = TRUE)
    p <- taxon_profile(tx, ids, counts, samples)
    ref <- ref_profile(tr$tax_id, tr$parent, rank, ids[counts > 0], counts[counts > 0],
      samples[counts > 0])
    got <- as_keyed(p)
    expect_equal(got$key, ref$key)
    expect_equal(got$count, ref$count)
    expect_equal(got$clade_count, ref$clade_count)
    # Each sample in depth-first order of the tree.
    pos <- tx$position[match(p$tax_id, tx$tax_id)]
    expect_false(any(diff(pos)[p$sample[-1] == p$sample[-nrow(p)]] <= 0))

    g <- taxon_profile(tx, ids, counts, samples, rank = "genus")
    ref <- ref_profile(tr$tax_id, tr$parent, rank, ids[counts > 0], counts[counts > 0],
      samples[counts > 0], at_rank = "genus")
    got <- as_keyed(g)
    expect_equal(got$key, ref$key)
    expect_equal(got$count, ref$count)
    expect_equal(got$clade_count, ref$clade_count)
    expect_true(all(is.na(g$tax_id) | g$rank == "genus"))
    # Nothing lost: each sample's counts add up to its total.
    expect_equal(unname(tapply(g$clade_count, g$sample, sum)),
      unname(tapply(counts, samples, sum)))
  }
})

test_that("the matrix holds the clade counts of the data frame, taxa by samples", {
  tx <- read_taxonomy(sample_file("nodes.dmp"))
  ids <- c(562, 28901, 9606, 562, 4932, 2)
  samples <- factor(c("b", "b", "a", "a", "b", "a"), levels = c("a", "b", "c"))
  for (rank in list(NULL, "genus")) {
    p <- taxon_profile(tx, ids, samples = samples, rank = rank)
    m <- taxon_profile(tx, ids, samples = samples, rank = rank, matrix = TRUE)
    expect_identical(colnames(m), c("a", "b", "c"))
    expect_identical(m[, "c"], stats::setNames(numeric(nrow(m)), rownames(m)))
    key <- ifelse(is.na(p$tax_id), "unassigned", as.character(p$tax_id))
    expect_equal(m[cbind(key, as.character(p$sample))], p$clade_count)
    expect_equal(sum(m), sum(p$clade_count))
  }
  one <- taxon_profile(tx, c(562, 9606), matrix = TRUE)
  expect_identical(colnames(one), "all")
  expect_identical(one[c("1", "562", "9606"), "all"], c(`1` = 2, `562` = 1, `9606` = 1))
})

test_that("rows above the rank are one unassigned row per sample, named with as_names", {
  td <- read_taxdump(sample_file("taxdump.tar.gz"))
  p <- taxon_profile(td, c(562, 2, 1, 9606, 2759), counts = c(1, 2, 4, 8, 16),
    samples = c(1, 1, 1, 2, 2), rank = "genus")
  expect_identical(p$sample, c(1, 1, 2, 2))
  expect_identical(p$tax_id, c(561L, NA, 9605L, NA))
  expect_identical(p$name, c("Escherichia", "unassigned", "Homo", "unassigned"))
  expect_identical(p$count, c(0, 6, 0, 16))
  expect_identical(p$clade_count, c(1, 6, 8, 16))
  expect_null(taxon_profile(td, 562, as_names = FALSE)$name)
  expect_identical(taxon_profile(td, 562)$name[1], "root")
})

test_that("merged tax ids count for their replacements; deleted and unknown ones are reported", {
  td <- read_taxdump(sample_file("taxdump.tar.gz"))
  ids <- c(562, 12, 100, 7, 123456789, NA, 9606)
  counts <- c(1, 2, 4, 8, 16, 32, 64)
  samples <- c("x", "x", "y", "y", "y", "x", "x")
  expect_warning(
    expect_warning(
      expect_warning(p <- taxon_profile(td, ids, counts, samples), class = "morvane_warning_merged"),
      class = "morvane_warning_deleted"),
    class = "morvane_warning_unknown")
  # 12 and 100 were merged (100 through 12) into 562.
  e <- p[p$tax_id == 562, ]
  expect_identical(e$count, c(3, 4))
  dropped <- attr(p, "dropped")
  expect_identical(dropped$sample, c("x", "y", "y"))
  expect_identical(dropped$tax_id, c(NA, 7L, 123456789L))
  expect_identical(dropped$status, c("unknown", "deleted", "unknown"))
  expect_identical(dropped$count, c(32, 8, 16))
  expect_equal(sum(p$clade_count[p$tax_id == 1]), sum(counts) - 56)
  # Nothing to report, nothing attached.
  expect_null(attr(taxon_profile(td, 562), "dropped"))
  for (none in list(suppressWarnings(taxon_profile(td, c(7, NA))), taxon_profile(td, integer(0)),
                    taxon_profile(td, 562, counts = 0))) {
    expect_identical(names(none), c("tax_id", "name", "rank", "count", "clade_count"))
    expect_identical(nrow(none), 0L)
  }
})

test_that("bad arguments are classed errors naming the argument", {
  tx <- read_taxonomy(sample_file("nodes.dmp"))
  cases <- list(
    list(quote(taxon_profile(tx, 562, counts = -1)), "counts"),
    list(quote(taxon_profile(tx, 562, counts = NA)), "counts"),
    list(quote(taxon_profile(tx, 562, counts = "1")), "counts"),
    list(quote(taxon_profile(tx, c(562, 2), counts = 1)), "counts"),
    list(quote(taxon_profile(tx, 562, samples = NA)), "samples"),
    list(quote(taxon_profile(tx, 562, samples = list(1))), "samples"),
    list(quote(taxon_profile(tx, 562, samples = 1:2)), "samples"),
    list(quote(taxon_profile(tx, 562, rank = "tribe")), "rank"),
    list(quote(taxon_profile(tx, 562, as_names = TRUE)), "as_names"),
    list(quote(taxon_profile(tx, 562, matrix = NA)), "matrix"),
    list(quote(taxon_profile(tx, "E. coli")), "tax_ids"))
  for (case in cases) {
    err <- expect_error(eval(case[[1]]), class = "morvane_error_argument")
    expect_identical(err$arg, case[[2]])
  }
})

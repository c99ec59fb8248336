pairwise <- function(nld, pos, depth, missing = rep(FALSE, length(pos)), method = 1L) {
  morvane:::native_pairwise(as.integer(nld), as.integer(pos), as.integer(depth),
    as.logical(missing), method)
}

# The method codes as the R layer passes them; any code outside the table
# selects the half path length.
code <- morvane:::dist_methods

# Distances must match to the last bit (and NA must stay NA, not NaN).
expect_bits <- function(object, expected, info = NULL) {
  expect_type(object, "double")
  expect_null(attributes(object))
  expect_identical(writeBin(object, raw()), writeBin(as.double(expected), raw()),
    label = paste(format(object, digits = 17), collapse = ", "), info = info)
}

# Root at depth 1, A and B at depth 2, A's leaves A1 and A2 at depth 3.
# Taxa in argument order A1, B, A2, A1; tree order A1, A1, A2, B.
ex <- list(nld = c(3, 2, 1), pos = c(1, 4, 3, 2), depth = c(3, 2, 3, 3))

test_that("the worked example gives each method's distances in dist order", {
  rel <- 1.0 - (4.0 / 6.0)
  half <- c(1.5, 1, 0, 1.5, 1.5, 1)
  cases <- list(
    list(code[["inverse_lca"]], c(1, 0.5, 0, 1, 1, 0.5)),
    list(code[["path"]], c(3, 2, 0, 3, 3, 2)),
    list(code[["relative"]], c(0.6, rel, 0, 0.6, 0.6, rel)),
    list(code[["half_path"]], half),
    list(5L, half),
    list(NA_integer_, half),
    list(3L, half),
    list(-1L, half),
    list(as.double(code[["path"]]), c(3, 2, 0, 3, 3, 2))  # a double code is read as an integer
  )
  for (case in cases) {
    expect_bits(pairwise(ex$nld, ex$pos, ex$depth, method = case[[1]]), case[[2]],
      info = paste("code", case[[1]]))
  }
  # 1 - 4/6 differs in its last bit from 2/6: the formula's order matters.
  expect_false(identical(rel, 2 / 6))
})

test_that("a missing taxon gives NA for each of its pairs under every method", {
  for (flag in c(TRUE, NA)) {
    miss <- c(FALSE, flag, FALSE, FALSE)
    expect_bits(pairwise(ex$nld, ex$pos, ex$depth, miss, code[["path"]]),
      c(NA, 2, 0, NA, NA, 2))
    for (m in c(code[c("inverse_lca", "relative")], 5L)) {
      res <- pairwise(ex$nld, ex$pos, ex$depth, miss, m)
      expect_bits(res[c(1, 4, 5)], rep(NA_real_, 3))
      expect_bits(res[-c(1, 4, 5)],
        pairwise(ex$nld, ex$pos, ex$depth, method = m)[-c(1, 4, 5)])
    }
  }
  # The first taxon missing: its pairs are written before anything else.
  expect_bits(pairwise(ex$nld, ex$pos, ex$depth, c(TRUE, FALSE, FALSE, FALSE), code[["path"]]),
    c(NA, NA, NA, 3, 3, 2))
})

test_that("fewer than two taxa give an empty vector, and the method is still read", {
  expect_bits(pairwise(integer(0), integer(0), integer(0), logical(0), code[["path"]]),
    numeric(0))
  expect_bits(pairwise(integer(0), 1L, 4L, FALSE, code[["inverse_lca"]]), numeric(0))
  # A code that does not coerce to an integer warns: it was read.
  expect_warning(res <- pairwise(integer(0), integer(0), integer(0), logical(0), "x"))
  expect_bits(res, numeric(0))
})

test_that("two taxa give one value from their depths and the LCA depth", {
  # Taxon 0 has depth u, taxon 1 depth t, their LCA depth v.
  big <- .Machine$integer.max
  cases <- data.frame(
    what = c("ancestor, descendant", "descendant, ancestor", "same node",
      "no common ancestor", "no common ancestor, depths 0",
      "t + u wraps around", "t + u wraps, same node", "negative sum wraps"),
    u = c(2, 4, 3, 2, 0, big, big, -big),
    t = c(4, 2, 3, 3, 0, big, big, -2),
    v = c(2, 2, 3, 0, 0, 1, big, 1),
    inverse_lca = c(0.5, 0.5, 0, Inf, Inf, 1, 0, 1),
    path = c(2, 2, 0, Inf, Inf, -4, 0, 2147483645),
    relative = c(1 - (4 / 6), 1 - (4 / 6), 0, 1, NaN, 2, 0, 1 - (2 / 2147483647)),
    half_path = c(1, 1, 0, Inf, Inf, -2, 0, 2147483645 / 2)
  )
  for (i in seq_len(nrow(cases))) {
    cs <- cases[i, ]
    for (m in names(code)) {
      res <- pairwise(cs$v, 1:2, c(cs$u, cs$t), method = code[[m]])
      expected <- cs[[m]]
      if (is.nan(expected)) {
        expect_true(is.nan(res), info = cs$what)  # NaN, not NA
      } else {
        expect_bits(res, expected, info = paste(cs$what, m))
      }
      # The reference agrees, bit for bit.
      expect_identical(ref_dist(cs$t, cs$u, cs$v, m), expected, info = paste(cs$what, m))
    }
    expect_bits(pairwise(cs$v, 1:2, c(cs$u, cs$t), method = 5L), cs$half_path, info = cs$what)
    # The pair reads the same in either tree order.
    expect_bits(pairwise(cs$v, 2:1, c(cs$u, cs$t), method = 5L), cs$half_path, info = cs$what)
  }
})

test_that("taxa sharing a tree position take the earlier one's depth as their LCA", {
  # Two copies of a depth-3 taxon at position 1, a depth-2 taxon at position 2.
  res <- pairwise(c(2, 99), c(1, 1, 2), c(3, 3, 2), method = code[["inverse_lca"]])
  expect_bits(res, c(0, 0.5, 0.5))
  # The earlier one at depth 0: an LCA depth of 0, though no neighbour value is 0.
  cases <- list(list(code[["inverse_lca"]], Inf), list(code[["path"]], Inf),
    list(code[["relative"]], 1), list(5L, Inf))
  for (case in cases) {
    expect_bits(pairwise(5, c(1, 1), c(0, 2), method = case[[1]]), case[[2]])
  }
})

# Every method to check a routine's output with: each code of the table, by
# the method it names, and a code outside it, which means the half path.
method_cases <- c(as.list(code), list(half_path = NA_integer_))

test_that("distances on random forests match LCA depths found from ancestor paths", {
  set.seed(20261220)
  # Small sets, and long sweeps over many taxa of a few large clades.
  for (size in c(2, 3, 5, 8, 25, 60, 150)) {
    nodes <- if (size > 60) 400L else 40L
    tr <- random_tree(nodes, reach = nodes, roots = sample(1:3, 1))
    paths <- root_paths(tr$tax_id, tr$parent)
    rank <- preorder_position(paths)
    n <- size
    taxa <- sample(nodes, n, replace = TRUE)  # repeats are the same node
    missing <- sample(c(FALSE, FALSE, FALSE, TRUE, NA), n, replace = TRUE)
    order <- order(rank[taxa], sample(n))
    pos <- integer(n)
    pos[order] <- seq_len(n)
    sorted <- taxa[order]
    nld <- vapply(seq_len(n - 1L),
      function(k) lca_depth(paths[[sorted[k]]], paths[[sorted[k + 1L]]]), 0L)
    depth <- lengths(paths[taxa])
    p <- dist_pairs(n)
    v <- mapply(function(a, b) lca_depth(paths[[a]], paths[[b]]), taxa[p$a], taxa[p$b])
    for (k in seq_along(method_cases)) {
      m <- names(method_cases)[k]
      expect_bits(pairwise(nld, pos, depth, missing, method_cases[[k]]),
        ref_dist(depth[p$b], depth[p$a], v, m, missing[p$a] | missing[p$b]),
        info = paste("size", size, m))
    }
  }
})

# The LCA depth of each pair as the routine reads it from any integers: the
# smallest neighbour value between the two positions, or the earlier taxon's
# own depth when both share one; NA is the integer -2^31 throughout.
sweep_lca <- function(nld, pos, depth) {
  as_int <- function(x) ifelse(is.na(x), -2^31, as.double(x))
  nld <- as_int(nld)
  depth <- as_int(depth)
  p <- dist_pairs(length(pos))
  vapply(seq_along(p$a), function(k) {
    a <- p$a[k]
    lo <- min(pos[a], pos[p$b[k]])
    hi <- max(pos[a], pos[p$b[k]])
    if (lo == hi) depth[a] else min(nld[lo:(hi - 1L)])
  }, 0)
}

test_that("any integer inputs give the brute-force distances, extreme depths included", {
  set.seed(4)
  big <- c(NA, -2147483647L, 2147483647L, 1073741824L, 1073741823L)
  pools <- list(0:4, c(0:2, big), c(3L, big))  # the last: sums that wrap, same nodes
  for (pool in pools) {
    for (n in c(7L, 13L, 40L)) {
      shared <- n == 13L
      pos <- if (shared) sample.int(n, n, replace = TRUE) else sample.int(n)
      nld <- sample(pool, n - 1L, replace = TRUE)
      depth <- sample(pool, n, replace = TRUE)
      missing <- sample(c(FALSE, FALSE, FALSE, TRUE, NA), n, replace = TRUE)
      if (n == 40L) missing[] <- FALSE
      p <- dist_pairs(n)
      v <- sweep_lca(nld, pos, depth)
      for (k in seq_along(method_cases)) {
        m <- names(method_cases)[k]
        expect_bits(pairwise(nld, pos, depth, missing, method_cases[[k]]),
          ref_dist(depth[p$b], depth[p$a], v, m, missing[p$a] | missing[p$b]),
          info = paste("n", n, m))
      }
    }
  }
})

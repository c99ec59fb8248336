pairwise <- function(nld, pos, depth, missing = rep(FALSE, length(pos)), method = 1L) {
  .Call(morvane_pairwise, as.integer(nld), as.integer(pos), as.integer(depth),
    as.logical(missing), method)
}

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
    list(0L, c(1, 0.5, 0, 1, 1, 0.5)),
    list(1L, c(3, 2, 0, 3, 3, 2)),
    list(2L, c(0.6, rel, 0, 0.6, 0.6, rel)),
    list(5L, half),
    list(NA_integer_, half),
    list(3L, half),
    list(-1L, half),
    list(1, c(3, 2, 0, 3, 3, 2))  # a double code is read as an integer
  )
  for (case in cases) {
    expect_bits(pairwise(ex$nld, ex$pos, ex$depth, method = case[[1]]), case[[2]])
  }
  # 1 - 4/6 differs in its last bit from 2/6: the formula's order matters.
  expect_false(identical(rel, 2 / 6))
})

test_that("a missing taxon gives NA for each of its pairs under every method", {
  for (flag in c(TRUE, NA)) {
    miss <- c(FALSE, flag, FALSE, FALSE)
    expect_bits(pairwise(ex$nld, ex$pos, ex$depth, miss, 1L), c(NA, 2, 0, NA, NA, 2))
    for (code in c(0L, 2L, 5L)) {
      res <- pairwise(ex$nld, ex$pos, ex$depth, miss, code)
      expect_bits(res[c(1, 4, 5)], rep(NA_real_, 3))
      expect_bits(res[-c(1, 4, 5)],
        pairwise(ex$nld, ex$pos, ex$depth, method = code)[-c(1, 4, 5)])
    }
  }
  # The first taxon missing: its pairs are written before anything else.
  expect_bits(pairwise(ex$nld, ex$pos, ex$depth, c(TRUE, FALSE, FALSE, FALSE), 1L),
    c(NA, NA, NA, 3, 3, 2))
})

test_that("fewer than two taxa give an empty vector, and the method is still read", {
  expect_bits(pairwise(integer(0), integer(0), integer(0), logical(0), 1L), numeric(0))
  expect_bits(pairwise(integer(0), 1L, 4L, FALSE, 0L), numeric(0))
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
    m0 = c(0.5, 0.5, 0, Inf, Inf, 1, 0, 1),
    m1 = c(2, 2, 0, Inf, Inf, -4, 0, 2147483645),
    m2 = c(1 - (4 / 6), 1 - (4 / 6), 0, 1, NaN, 2, 0, 1 - (2 / 2147483647)),
    m5 = c(1, 1, 0, Inf, Inf, -2, 0, 2147483645 / 2)
  )
  for (i in seq_len(nrow(cases))) {
    cs <- cases[i, ]
    for (code in 0:2) {
      res <- pairwise(cs$v, 1:2, c(cs$u, cs$t), method = code)
      expected <- cs[[paste0("m", code)]]
      if (is.nan(expected)) {
        expect_true(is.nan(res), info = cs$what)  # NaN, not NA
      } else {
        expect_bits(res, expected, info = paste(cs$what, "method", code))
      }
    }
    expect_bits(pairwise(cs$v, 1:2, c(cs$u, cs$t), method = 5L), cs$m5, info = cs$what)
    # The pair reads the same in either tree order.
    expect_bits(pairwise(cs$v, 2:1, c(cs$u, cs$t), method = 5L), cs$m5, info = cs$what)
  }
})

test_that("taxa sharing a tree position take the earlier one's depth as their LCA", {
  # Two copies of a depth-3 taxon at position 1, a depth-2 taxon at position 2.
  res <- pairwise(c(2, 99), c(1, 1, 2), c(3, 3, 2), method = 0L)
  expect_bits(res, c(0, 0.5, 0.5))
  # The earlier one at depth 0: an LCA depth of 0, though no neighbour value is 0.
  for (case in list(list(0L, Inf), list(1L, Inf), list(2L, 1), list(5L, Inf))) {
    expect_bits(pairwise(5, c(1, 1), c(0, 2), method = case[[1]]), case[[2]])
  }
})

# A random forest: node k's parent is an earlier node or none (a root).
random_forest <- function(nodes, roots) {
  parent <- c(rep(0L, roots), vapply(seq_len(nodes - roots) + roots,
    function(k) sample.int(k - 1L, 1L), 0L))
  path <- vector("list", nodes)  # root-first list of ancestors and the node
  for (k in seq_len(nodes)) path[[k]] <- c(if (parent[k] > 0) path[[parent[k]]], k)
  # Preorder: every subtree follows its root at once.
  children <- split(seq_len(nodes), factor(parent, levels = 0:nodes))
  visit <- function(k) c(k, unlist(lapply(children[[k + 1L]], visit)))
  preorder <- unlist(lapply(children[[1L]], visit))
  list(path = path, rank = match(seq_len(nodes), preorder))
}

lca_depth <- function(p, q) {
  k <- min(length(p), length(q))
  common <- p[seq_len(k)] == q[seq_len(k)]
  if (all(common)) k else which.min(common) - 1L
}

# Independent reference: LCA depth from the ancestor paths, then the formulas.
reference <- function(path, taxa, missing, code) {
  if (is.na(code)) code <- 5L
  n <- length(taxa)
  depth <- lengths(path[taxa])
  out <- numeric(n * (n - 1) / 2)
  r <- 0L
  for (a in seq_len(n - 1L)) {
    for (b in seq(a + 1L, length.out = n - a)) {
      t <- depth[b]
      u <- depth[a]
      v <- lca_depth(path[[taxa[a]]], path[[taxa[b]]])
      d <- if (missing[a] || missing[b]) {
        NA_real_
      } else if (v > 0 && t == v && u == v) {
        0
      } else if (code == 0L) {
        1 / v
      } else if (code == 2L) {
        1 - (2 * v / (t + u))
      } else if (v == 0) {
        Inf
      } else if (code == 1L) {
        (t + u) - 2 * v
      } else {
        ((t + u) - 2 * v) * 0.5
      }
      r <- r + 1L
      out[r] <- d
    }
  }
  out
}

test_that("distances on random forests match LCA depths found from ancestor paths", {
  set.seed(20261220)
  # Small sets, and long sweeps over many taxa of a few large clades.
  for (size in c(2, 3, 5, 8, 25, 60, 150)) {
    f <- random_forest(nodes = if (size > 60) 400 else 40, roots = sample(1:3, 1))
    n <- size
    taxa <- sample(length(f$path), n, replace = TRUE)  # repeats are the same node
    missing <- sample(c(FALSE, FALSE, FALSE, TRUE, NA), n, replace = TRUE)
    order <- order(f$rank[taxa], sample(n))
    pos <- integer(n)
    pos[order] <- seq_len(n)
    sorted <- taxa[order]
    nld <- vapply(seq_len(n - 1L),
      function(k) lca_depth(f$path[[sorted[k]]], f$path[[sorted[k + 1L]]]), 0L)
    for (code in list(0L, 1L, 2L, NA_integer_)) {
      expect_bits(pairwise(nld, pos, lengths(f$path[taxa]), missing, code),
        reference(f$path, taxa, missing %in% c(TRUE, NA), code))
    }
  }
})

# Brute force for any integers: the LCA depth of a pair is the smallest
# neighbour value between its two positions (the earlier taxon's depth when
# both share one), NA is the integer -2^31, and t + u wraps around in 32 bits.
brute_force <- function(nld, pos, depth, missing, code) {
  as_int <- function(x) ifelse(is.na(x), -2^31, as.double(x))
  wrap <- function(x) (x + 2^31) %% 2^32 - 2^31
  nld <- as_int(nld)
  depth <- as_int(depth)
  missing <- missing %in% c(TRUE, NA)
  if (is.na(code)) code <- 5L
  n <- length(pos)
  out <- numeric(n * (n - 1) / 2)
  r <- 0L
  for (a in seq_len(n - 1L)) {
    for (b in seq(a + 1L, length.out = n - a)) {
      lo <- min(pos[a], pos[b])
      hi <- max(pos[a], pos[b])
      v <- if (lo == hi) depth[a] else min(nld[lo:(hi - 1L)])
      t <- depth[b]
      u <- depth[a]
      s <- wrap(t + u)
      r <- r + 1L
      out[r] <- if (missing[a] || missing[b]) {
        NA_real_
      } else if (v > 0 && t == v && u == v) {
        0
      } else if (code == 0L) {
        1 / v
      } else if (code == 2L) {
        1 - (2 * v / s)
      } else if (v == 0) {
        Inf
      } else if (code == 1L) {
        s - 2 * v
      } else {
        (s - 2 * v) * 0.5
      }
    }
  }
  out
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
      for (code in c(0L, 1L, 2L, NA_integer_)) {
        expect_bits(pairwise(nld, pos, depth, missing, code),
          brute_force(nld, pos, depth, missing, code), info = paste("n", n, "method", code))
      }
    }
  }
})

# Tree queries against the plain references of helper-tree.R, on the
# Greengenes taxonomy and on random trees.

# Trees to check: Greengenes (8 ranks, 3094 nodes) and random trees, deep
# and bushy, ids dense (looked up by table) and sparse (by binary search),
# with ranks drawn at random.
tree_cases <- function() {
  set.seed(11)
  ranks <- c("no rank", "phylum", "class", "genus", "species")
  cases <- list()
  for (shape in list(list(2L, 10, FALSE), list(30L, 1e6, TRUE), list(4L, 1e6, FALSE))) {
    tr <- random_tree(250, shape[[1]], shape[[2]], shape[[3]])
    rank <- sample(ranks, 250, TRUE)
    path <- local_nodes_file(tr$tax_id, tr$parent, rank, env = parent.frame())
    cases[[length(cases) + 1L]] <- path
  }
  gg <- tryCatch(shared_dump("greengenes", "nodes.dmp"), condition = function(e) NULL)
  c(cases, gg)
}

test_that("ranks, parents and lineages equal the parent walk", {
  for (path in tree_cases()) {
    tx <- read_taxonomy(path)
    col <- nodes_columns(path)
    ids <- c(sample(col$tax_id, 60), NA, -3L, max(col$tax_id) + 1L, col$tax_id[col$parent == col$tax_id])
    rows <- match(ids, col$tax_id)
    expect_identical(taxon_rank(tx, ids), col$rank[rows])
    expect_identical(taxon_parent(tx, ids), col$parent[rows])
    expect_identical(taxon_lineage(tx, ids),
      lapply(ids, function(i) ref_lineage(col$tax_id, col$parent, i)))
    expect_identical(taxon_lineage(tx, as.double(ids[1:3])), taxon_lineage(tx, ids[1:3]))
    # Many tax ids at once take another lookup where the ids are sparse.
    many <- sample(c(col$tax_id, -1L, 0L, NA, 2e9), 5000, TRUE)
    expect_identical(taxon_rank(tx, many), col$rank[match(many, col$tax_id)])
  }
  tx <- read_taxonomy(sample_file("nodes.dmp"))
  expect_identical(taxon_lineage(tx, integer(0)), list())
  expect_identical(taxon_lineage(tx, NA), list(NA_integer_))
})

test_that("rank tables equal the parent walk; the default ranks are the major ones held", {
  for (path in tree_cases()) {
    tx <- read_taxonomy(path)
    col <- nodes_columns(path)
    ids <- c(sample(col$tax_id, 40), NA, 0L)
    # The major ranks in any letter case, as the dump spells them.
    major <- c("kingdom", "phylum", "class", "order", "family", "genus", "species")
    ranks <- unique(col$rank)[tolower(unique(col$rank)) %in% major]
    ranks <- ranks[order(match(tolower(ranks), major))]
    expect_identical(taxon_ranks(tx, ids, ranks), ref_ranks(col$tax_id, col$parent, col$rank, ids, ranks))
    expect_identical(taxon_ranks(tx, ids), taxon_ranks(tx, ids, ranks))
    # Many taxa at once share the climb of their common ancestors.
    many <- c(sample(col$tax_id, 1500, TRUE), NA, 0L)
    expect_identical(taxon_ranks(tx, many, ranks),
      ref_ranks(col$tax_id, col$parent, col$rank, many, ranks))
  }
  tx <- read_taxonomy(sample_file("nodes.dmp"))
  expect_named(taxon_ranks(tx, 562), c("tax_id", "superkingdom", "kingdom", "phylum", "class",
    "order", "family", "genus", "species"))
  # Newer dumps: "realm" and "domain" where older ones have "superkingdom".
  f <- local_nodes_file(c(1, 2, 3, 4, 5), c(1, 1, 1, 2, 3),
    c("no rank", "domain", "realm", "genus", "genus"))
  expect_identical(taxon_ranks(read_taxonomy(f), c(4, 5)),
    data.frame(tax_id = c(4L, 5L), realm = c(NA, 3L), domain = c(2L, NA), genus = c(4L, 5L)))
})

test_that("LCAs of random sets and groups equal the parent walk", {
  for (path in tree_cases()) {
    tx <- read_taxonomy(path)
    col <- nodes_columns(path)
    for (i in 1:15) {
      ids <- c(sample(col$tax_id, sample.int(6, 1)), if (i %% 3 == 0) c(NA, -1L))
      expect_identical(taxon_lca(tx, ids), ref_lca(col$tax_id, col$parent, ids))
    }
    # Groups of 1 to 6, in random order, some with no known tax id.
    # Enough tax ids for the table of positions by tax id.
    n_groups <- 150
    group <- sample(rep(seq_len(n_groups), sample.int(6, n_groups, TRUE)))
    ids <- sample(col$tax_id, length(group), TRUE)
    ids[group %in% c(3, 7)] <- NA
    ids[sample.int(length(ids), 5)] <- -1L
    want <- vapply(seq_len(n_groups), function(g) ref_lca(col$tax_id, col$parent, ids[group == g]), 1L)
    expect_identical(taxon_lca(tx, ids, group), setNames(want, seq_len(n_groups)))
    # Groups that come together, as integers and as doubles.
    o <- order(group)
    expect_identical(taxon_lca(tx, ids[o], group[o]), setNames(want, seq_len(n_groups)))
    expect_identical(taxon_lca(tx, ids[o], group[o] + 0.5), setNames(want, seq_len(n_groups) + 0.5))
    labels <- paste0("read", group)
    got <- taxon_lca(tx, ids, labels)
    expect_identical(got[paste0("read", seq_len(n_groups))],
      setNames(want, paste0("read", seq_len(n_groups))))
    # A factor gives one value per level, in level order, empty levels NA.
    f <- factor(group, levels = c(n_groups + 1, rev(seq_len(n_groups))))
    expect_identical(taxon_lca(tx, ids, f), setNames(c(NA, rev(want)), levels(f)))
    # The range-minimum LCA of many pairs equals the climb.
    a <- sample.int(length(col$tax_id), 500, TRUE)
    b <- sample.int(length(col$tax_id), 500, TRUE)
    swap <- tx$position[a] > tx$position[b]
    lo <- ifelse(swap, b, a)
    hi <- ifelse(swap, a, b)
    expect_identical(morvane:::lca_rows_rmq(tx, lo, hi), morvane:::lca_rows(tx, lo, hi))
  }
  tx <- read_taxonomy(sample_file("nodes.dmp"))
  expect_identical(taxon_lca(tx, c(NA, 5)), NA_integer_)
  expect_identical(taxon_lca(tx, integer(0), integer(0)), setNames(integer(0), character(0)))
  expect_identical(taxon_lca(tx, c(562, 9606), c(NA, 1)), c(`1` = 9606L))
})

test_that("descendants equal the depth-first walk, by rank too", {
  for (path in tree_cases()) {
    tx <- read_taxonomy(path)
    col <- nodes_columns(path)
    root <- col$tax_id[col$parent == col$tax_id]
    for (id in c(root, sample(col$tax_id, 12))) {
      want <- ref_descendants(col$tax_id, col$parent, id)
      expect_identical(taxon_descendants(tx, id), want)
      r <- col$rank[sample.int(length(col$rank), 1)]
      expect_identical(taxon_descendants(tx, id, r), want[col$rank[match(want, col$tax_id)] == r])
    }
  }
})

test_that("subtrees have the given taxa as tips and the path distances as cophenetic distances", {
  skip_if_not_installed("ape")
  for (path in tree_cases()) {
    tx <- read_taxonomy(path)
    col <- nodes_columns(path)
    for (k in c(2, 7, 40)) {
      ids <- sample(col$tax_id, k)
      # An ancestor of another given taxon, and the root, now and then.
      if (k == 7) ids <- c(ids, col$parent[match(ids[1:2], col$tax_id)])
      if (k == 40) ids <- c(ids, col$tax_id[col$parent == col$tax_id])
      ids <- unique(ids)
      phy <- taxon_subtree(tx, ids)
      expect_s3_class(phy, "phylo")
      expect_setequal(phy$tip.label, as.character(ids))
      d <- ape::cophenetic.phylo(phy)[as.character(ids), as.character(ids)]
      expect_equal(d, as.matrix(taxon_dist(tx, ids)), ignore_attr = TRUE)
      expect_equal(d, ref_path(col$tax_id, col$parent, ids), ignore_attr = TRUE)
      # No inner node with a single child; cladewise order as ape makes it.
      expect_true(all(tabulate(phy$edge[, 1])[-seq_along(phy$tip.label)] >= 2L))
      expect_identical(phy$edge, ape::reorder.phylo(phy, "cladewise")$edge)
    }
  }
})

test_that("a taxdump answers with names and for merged tax ids", {
  tx <- read_taxonomy(sample_file("nodes.dmp"))
  dump <- structure(list(taxonomy = tx, names = name_index(sample_file("names.dmp")),
    merged = data.frame(old_tax_id = 12345L, new_tax_id = 562L), deleted = 99L,
    source = "sample"), class = "morvane_taxdump")
  expect_identical(taxon_lineage(dump, 9606, names = TRUE)[[1]][5:7],
    c("Hominidae", "Homo", "Homo sapiens"))
  expect_identical(taxon_ranks(dump, 562)$genus, "Escherichia")
  expect_identical(taxon_ranks(dump, 562, names = FALSE)$genus, 561L)
  expect_warning(expect_identical(taxon_rank(dump, c(12345, 9606)), c("species", "species")),
    "1 merged tax id.*12345 -> 562")
  expect_warning(expect_identical(taxon_lca(dump, c(12345, 28901)), 543L), "merged")
  expect_warning(expect_identical(taxon_descendants(dump, 12345), integer(0)), "merged")
  expect_warning(d <- taxon_dist(dump, c(12345, 562)), "merged")
  expect_identical(as.vector(d), 0)
  skip_if_not_installed("ape")
  phy <- taxon_subtree(dump, c(562, 9606, 4932))
  expect_setequal(phy$tip.label, c("Escherichia coli", "Homo sapiens", "Saccharomyces cerevisiae"))
})

test_that("names in lineages and subtrees are the taxa's scientific names, for few taxa and many", {
  t <- random_tree(3000, reach = 3000)
  named <- t$tax_id[-1]
  names_dmp <- local_names_dmp(c(named, named[1:5]),
    c(paste0("taxon ", named), paste0("other ", named[1:5])),
    rep(c("scientific name", "synonym"), c(length(named), 5)))
  tx <- read_taxonomy(local_nodes_file(t$tax_id, t$parent))
  ix <- name_index(names_dmp)
  dump <- structure(list(taxonomy = tx, names = ix,
    merged = data.frame(old_tax_id = integer(0), new_tax_id = integer(0)),
    deleted = integer(0), source = "test"), class = "morvane_taxdump")
  # Few taxa (under a 64th of the tree) and many take different ways.
  for (ids in list(c(named[1:3], NA, -5L), sample(t$tax_id, 2000, TRUE))) {
    want <- lapply(taxon_lineage(tx, ids), function(l) {
      vapply(l, function(id) taxon_names(ix, id), "")
    })
    expect_identical(taxon_lineage(dump, ids, names = TRUE), unname(want))
  }
  skip_if_not_installed("ape")
  ids <- named[c(2, 40, 700)]
  phy <- taxon_subtree(dump, ids)
  plain <- taxon_subtree(tx, ids)
  labels <- vapply(as.integer(c(plain$tip.label, plain$node.label)),
    function(id) taxon_names(ix, id), "")
  expect_identical(c(phy$tip.label, phy$node.label), unname(labels))
})

test_that("bad arguments are errors that name them", {
  tx <- read_taxonomy(sample_file("nodes.dmp"))
  cases <- list(
    list(quote(taxon_rank(list(), 562)), "`x` must be a taxonomy"),
    list(quote(taxon_lineage(tx, 562.5)), "`tax_ids` must"),
    list(quote(taxon_lineage(tx, list(562))), "`tax_ids` must"),
    list(quote(taxon_lineage(tx, 562, names = TRUE)), "`names` is TRUE, but `x` holds no names"),
    list(quote(taxon_lineage(tx, 562, names = NA)), "`names` must be TRUE or FALSE"),
    list(quote(taxon_ranks(tx, 562, c("genus", "tribe"))),
      "`ranks` holds \"tribe\", a rank that the taxonomy does not hold; it holds \"class\""),
    list(quote(taxon_ranks(tx, 562, c("genus", "genus"))), "`ranks` holds a rank more than once"),
    list(quote(taxon_ranks(tx, 562, NA_character_)), "`ranks` must not contain NA"),
    list(quote(taxon_lca(tx, c(562, 9606), 1)), "`groups` must have the length of `tax_ids` \\(2\\)"),
    list(quote(taxon_lca(tx, 562, list(1))), "`groups` must be a vector"),
    list(quote(taxon_descendants(tx, c(1, 2))), "`tax_id` must have length 1"),
    list(quote(taxon_descendants(tx, NA)), "`tax_id`"),
    list(quote(taxon_descendants(tx, 77)), "`tax_id` is not a tax id of the taxonomy: 77"),
    list(quote(taxon_descendants(tx, 1, "tribe")),
      "`rank` is \"tribe\", a rank that the taxonomy does not hold; it holds \"class\""),
    list(quote(taxon_descendants(tx, 1, c("genus", "species"))), "`rank` must be a single string"),
    list(quote(taxon_subtree(tx, c(562, NA))), "`tax_ids` must hold at least two distinct")
  )
  for (case in cases) {
    expect_error(suppressWarnings(eval(case[[1]])), case[[2]], info = deparse(case[[1]]))
  }
  skip_if_not_installed("ape")
  expect_warning(taxon_subtree(tx, c(562, 9606, NA, 77)), "2 NA or unknown tax ids")
})

test_that("default ranks match in any letter case, and missing ones are warned about", {
  path <- shared_dump("greengenes", "nodes.dmp")
  tx <- read_taxonomy(path)
  col <- nodes_columns(path)
  expect_silent(got <- taxon_ranks(tx, col$tax_id))
  expect_named(got, c("tax_id", "kingdom", "Phylum", "Class", "Order", "Family", "Genus", "Species"))
  expect_identical(got, ref_ranks(col$tax_id, col$parent, col$rank, col$tax_id, names(got)[-1]))
  # Asked ranks are found in another letter case, and named as asked.
  expect_identical(taxon_ranks(tx, col$tax_id, c("phylum", "Genus")),
    stats::setNames(got[c("tax_id", "Phylum", "Genus")], c("tax_id", "phylum", "Genus")))
  m <- taxon_ranks(tx, col$tax_id[1:50], matrix = TRUE)
  expect_identical(dimnames(m), list(as.character(col$tax_id[1:50]), names(got)[-1]))
  expect_identical(m[, "Genus"], as.character(got$Genus[1:50]), ignore_attr = TRUE)
  # A taxonomy that lacks major ranks and holds others, likely theirs.
  f <- local_nodes_file(1:5, c(1, 1, 2, 3, 4), c("no rank", "Kingdom", "Phyla", "genus", "Art"))
  expect_warning(r <- taxon_ranks(read_taxonomy(f), 5),
    "no \"phylum\", \"class\", \"order\", \"family\", \"species\" rank.*\"Phyla\", \"Art\"")
  expect_named(r, c("tax_id", "Kingdom", "genus"))
  f <- local_nodes_file(1:3, c(1, 1, 2), c("no rank", "genus", "species"))
  expect_silent(taxon_ranks(read_taxonomy(f), 3))
})

# The majority vote of one group, counted up the tree: for each ancestor of
# the group's known members, the weight of the members below it; the
# deepest ancestors that hold at least `fraction` of the whole.
ref_vote <- function(col, ids, fraction, w = rep(1, length(ids))) {
  keep <- !is.na(ids) & ids %in% col$tax_id & w > 0
  ids <- ids[keep]
  w <- w[keep]
  if (!length(ids)) return(NA_integer_)
  paths <- lapply(ids, function(i) ref_lineage(col$tax_id, col$parent, i))
  nodes <- unique(unlist(paths))
  held <- vapply(nodes, function(a) sum(w[vapply(paths, function(p) a %in% p, TRUE)]), 0)
  depth <- vapply(nodes, function(a) length(ref_lineage(col$tax_id, col$parent, a)), 0L)
  ok <- held >= fraction * sum(w) * (1 - 1e-9)
  nodes[ok & depth == max(depth[ok])]
}

test_that("majority votes equal a count up the tree, group by group", {
  for (path in tree_cases()) {
    tx <- read_taxonomy(path)
    col <- nodes_columns(path)
    n_groups <- 30
    size <- sample(1:9, n_groups, TRUE)
    group <- rep(seq_len(n_groups), size)
    # Members near each other, so that votes differ from the LCA.
    base <- sample(col$tax_id, n_groups, TRUE)
    ids <- ifelse(runif(length(group)) < 0.6, base[group], sample(col$tax_id, length(group), TRUE))
    ids[sample(length(ids), 10)] <- NA
    w <- sample(c(0, 0.5, 1, 3), length(ids), TRUE)
    for (f in c(0.51, 0.6, 0.9, 0.3)) {
      got <- taxon_lca(tx, ids, group, fraction = f)
      got_w <- taxon_lca(tx, ids, group, fraction = f, weights = w)
      for (g in seq_len(n_groups)) {
        at <- group == g
        want <- ref_vote(col, ids[at], f)
        want_w <- ref_vote(col, ids[at], f, w[at])
        if (f > 0.5) {
          expect_identical(unname(got[g]), want)
          expect_identical(unname(got_w[g]), want_w)
        } else {
          expect_true(unname(got[g]) %in% want)
          expect_true(unname(got_w[g]) %in% want_w)
        }
      }
    }
    # Fraction 1 is the LCA; a shuffled or labelled grouping the same votes.
    expect_identical(taxon_lca(tx, ids, group, fraction = 1), taxon_lca(tx, ids, group))
    o <- sample(length(ids))
    expect_identical(taxon_lca(tx, ids[o], group[o], fraction = 0.6),
      taxon_lca(tx, ids, group, fraction = 0.6))
    f <- factor(paste0("g", group), levels = c("none", paste0("g", seq_len(n_groups))))
    expect_identical(unname(taxon_lca(tx, ids, f, fraction = 0.6)),
      unname(c(NA, taxon_lca(tx, ids, group, fraction = 0.6))))
  }
  tx <- read_taxonomy(sample_file("nodes.dmp"))
  # Two E. coli and a Salmonella: E. coli by 2/3, their family by all.
  expect_identical(taxon_lca(tx, c(562, 562, 28901), fraction = 0.6), 562L)
  expect_identical(taxon_lca(tx, c(562, 562, 28901), fraction = 0.7), 543L)
  expect_identical(taxon_lca(tx, c(562, 28901, 9606), fraction = 0.6, weights = c(3, 1, 1)), 562L)
  # Weight 0 leaves a tax id out, whatever the fraction.
  expect_identical(taxon_lca(tx, c(562, 9606), weights = c(1, 0)), 562L)
  expect_identical(taxon_lca(tx, c(NA, 77), fraction = 0.5), NA_integer_)
  expect_identical(taxon_lca(tx, integer(0), integer(0), fraction = 0.5),
    stats::setNames(integer(0), character(0)))
  cases <- list(
    list(quote(taxon_lca(tx, 562, fraction = 0)), "`fraction` must be a single number above 0"),
    list(quote(taxon_lca(tx, 562, fraction = c(0.5, 0.6))), "`fraction` must be a single number"),
    list(quote(taxon_lca(tx, 562, fraction = NA)), "`fraction` must be"),
    list(quote(taxon_lca(tx, 562, weights = "1")), "`weights` must be NULL or a numeric vector"),
    list(quote(taxon_lca(tx, 562, weights = c(1, 2))), "`weights` must have the length of `tax_ids` \\(1\\)"),
    list(quote(taxon_lca(tx, 562, weights = -1)), "`weights` must hold finite numbers of 0 or more"),
    list(quote(taxon_lca(tx, 562, weights = NA_real_)), "`weights` must hold finite"))
  for (case in cases) expect_error(eval(case[[1]]), case[[2]], info = deparse(case[[1]]))
})

test_that("votes of many groups, by range minima, equal those of small batches", {
  # Beyond 65,536 runs the LCAs of runs come from range minima over their
  # ends' tree positions; batches of 1,000 groups climb.
  path <- tree_cases()[[1]]
  tx <- read_taxonomy(path)
  col <- nodes_columns(path)
  n_groups <- 50000
  group <- rep(seq_len(n_groups), sample(2:8, n_groups, TRUE))
  base <- sample(col$tax_id, n_groups, TRUE)
  ids <- ifelse(runif(length(group)) < 0.5, base[group], sample(col$tax_id, length(group), TRUE))
  ids[sample(length(ids), 100)] <- NA
  w <- sample(c(0, 0.5, 1, 3), length(ids), TRUE)
  batch <- (group - 1L) %/% 1000L
  for (f in c(0.6, 0.4)) {
    for (weights in list(NULL, w)) {
      got <- taxon_lca(tx, ids, group, fraction = f, weights = weights)
      want <- unlist(lapply(split(seq_along(ids), batch), function(at) {
        taxon_lca(tx, ids[at], group[at], fraction = f, weights = weights[at])
      }), use.names = FALSE)
      expect_identical(unname(got), want, info = paste(f, is.null(weights)))
    }
  }
})

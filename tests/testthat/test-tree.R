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
      expect_identical(lca_quiet(tx, ids), ref_lca(col$tax_id, col$parent, ids))
    }
    # Groups of 1 to 6, in random order, some with no known tax id.
    # Enough tax ids for the table of positions by tax id.
    n_groups <- 150
    group <- sample(rep(seq_len(n_groups), sample.int(6, n_groups, TRUE)))
    ids <- sample(col$tax_id, length(group), TRUE)
    ids[group %in% c(3, 7)] <- NA
    ids[sample.int(length(ids), 5)] <- -1L
    want <- vapply(seq_len(n_groups), function(g) ref_lca(col$tax_id, col$parent, ids[group == g]), 1L)
    # Unknown and NA tax ids are left out, with a warning (tested below).
    expect_identical(lca_quiet(tx, ids, group), setNames(want, seq_len(n_groups)))
    # Groups that come together, as integers and as doubles.
    o <- order(group)
    expect_identical(lca_quiet(tx, ids[o], group[o]), setNames(want, seq_len(n_groups)))
    expect_identical(lca_quiet(tx, ids[o], group[o] + 0.5), setNames(want, seq_len(n_groups) + 0.5))
    labels <- paste0("read", group)
    got <- lca_quiet(tx, ids, labels)
    expect_identical(got[paste0("read", seq_len(n_groups))],
      setNames(want, paste0("read", seq_len(n_groups))))
    # A factor gives one value per level, in level order, empty levels NA.
    f <- factor(group, levels = c(n_groups + 1, rev(seq_len(n_groups))))
    expect_identical(lca_quiet(tx, ids, f), setNames(c(NA, rev(want)), levels(f)))
    # The range-minimum LCA of many pairs equals the climb.
    a <- sample.int(length(col$tax_id), 500, TRUE)
    b <- sample.int(length(col$tax_id), 500, TRUE)
    swap <- tx$position[a] > tx$position[b]
    lo <- ifelse(swap, b, a)
    hi <- ifelse(swap, a, b)
    expect_identical(morvane:::lca_rows_rmq(tx, lo, hi), morvane:::lca_rows(tx, lo, hi))
  }
  tx <- read_taxonomy(sample_file("nodes.dmp"))
  expect_identical(lca_quiet(tx, c(NA, 5)), NA_integer_)
  expect_identical(taxon_lca(tx, integer(0), integer(0)), setNames(integer(0), character(0)))
  expect_identical(taxon_lca(tx, c(562, 9606), c(NA, 1)), c(`1` = 9606L))
  # Every group NA: no group at all.
  for (f in c(1, 0.6)) {
    expect_identical(taxon_lca(tx, c(562, 9606), c(NA, NA), fraction = f),
      setNames(integer(0), character(0)))
    expect_identical(taxon_lca(tx, c(562, 9606), factor(c(NA, NA), "a"), fraction = f),
      c(a = NA_integer_))
  }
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
  expect_identical(taxon_lineage(dump, 9606)[[1]][5:7], c("Hominidae", "Homo", "Homo sapiens"))
  expect_identical(taxon_lineage(dump, 9606, as_names = FALSE), taxon_lineage(tx, 9606))
  expect_identical(taxon_ranks(dump, 562)$genus, "Escherichia")
  expect_identical(taxon_ranks(dump, 562, as_names = FALSE)$genus, 561L)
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
    expect_identical(taxon_lineage(dump, ids, as_names = TRUE), unname(want))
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
    list(quote(taxon_lineage(tx, 562, as_names = TRUE)), "`as_names` is TRUE, but `x` holds no names"),
    list(quote(taxon_lineage(tx, 562, as_names = NA)), "`as_names` must be TRUE or FALSE"),
    list(quote(taxon_ranks(tx, 562, as_names = TRUE)), "`as_names` is TRUE, but `x` holds no names"),
    list(quote(taxon_ranks(tx, 562, fill = TRUE)), "`fill` fills the gaps of names"),
    list(quote(taxon_ranks(tx, 562, fill = NA)), "`fill` must be TRUE, FALSE or a single string"),
    list(quote(taxon_lca(tx, 562, exclude = "uncultured")), "`exclude` holds names .* holds none"),
    list(quote(taxon_lca(tx, 562, exclude = 77)), "`exclude` holds tax ids that are not nodes"),
    list(quote(taxon_lca(tx, 562, exclude = NA)), "`exclude` must"),
    list(quote(taxon_lca(tx, 562, exclude = list(1))), "`exclude` must be NULL, tax ids"),
    list(quote(taxon_lca(tx, 562, missing = "keep")), "`missing` must be one of"),
    list(quote(taxon_lca(tx, 562, evidence = NA)), "`evidence` must be TRUE or FALSE"),
    list(quote(taxon_ranks(tx, 562, c("genus", "tribe"))),
      "`ranks` holds \"tribe\", a rank that the taxonomy does not hold; it holds \"class\""),
    list(quote(taxon_ranks(tx, 562, c("genus", "genus"))), "`ranks` holds a rank more than once"),
    list(quote(taxon_ranks(tx, 562, NA_character_)), "`ranks` must not contain NA"),
    list(quote(taxon_lca(tx, c(562, 9606), 1)), "`groups` must have the length of `tax_ids` \\(2\\)"),
    list(quote(taxon_lca(tx, 562, list(1))), "`groups` must be a vector"),
    list(quote(taxon_descendants(tx, c(1, 2))), "`tax_ids` must have length 1"),
    list(quote(taxon_descendants(tx, NA)), "`tax_ids`"),
    list(quote(taxon_descendants(tx, 77)), "`tax_ids` is not a tax id of the taxonomy: 77"),
    list(quote(taxon_descendants(tx, 1, "tribe")),
      "`rank` is \"tribe\", a rank that the taxonomy does not hold; it holds \"class\""),
    list(quote(taxon_descendants(tx, 1, c("genus", "tribe"))), "`rank` is \"tribe\""),
    list(quote(taxon_descendants(tx, 1, c("genus", "species", "no rank"))),
      "`rank` must be one rank, or two"),
    list(quote(taxon_children(tx, "x")), "`tax_ids` must"),
    list(quote(taxon_lineage_table(tx, list(1))), "`tax_ids` must")
  )
  for (case in cases) {
    expect_error(suppressWarnings(eval(case[[1]])), case[[2]], class = "morvane_error_argument",
      info = deparse(case[[1]]))
  }
  skip_if_not_installed("ape")
  expect_error(suppressWarnings(taxon_subtree(tx, c(562, NA))),
    "`tax_ids` must hold at least two distinct", class = "morvane_error_argument")
  expect_warning(taxon_subtree(tx, c(562, 9606, NA, 77)), "2 NA or unknown tax ids",
    class = "morvane_warning_unknown")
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
      got <- lca_quiet(tx, ids, group, fraction = f)
      got_w <- lca_quiet(tx, ids, group, fraction = f, weights = w)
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
    expect_identical(lca_quiet(tx, ids, group, fraction = 1), lca_quiet(tx, ids, group))
    o <- sample(length(ids))
    expect_identical(lca_quiet(tx, ids[o], group[o], fraction = 0.6),
      lca_quiet(tx, ids, group, fraction = 0.6))
    f <- factor(paste0("g", group), levels = c("none", paste0("g", seq_len(n_groups))))
    expect_identical(unname(lca_quiet(tx, ids, f, fraction = 0.6)),
      unname(c(NA, lca_quiet(tx, ids, group, fraction = 0.6))))
  }
  tx <- read_taxonomy(sample_file("nodes.dmp"))
  # Two E. coli and a Salmonella: E. coli by 2/3, their family by all.
  expect_identical(taxon_lca(tx, c(562, 562, 28901), fraction = 0.6), 562L)
  expect_identical(taxon_lca(tx, c(562, 562, 28901), fraction = 0.7), 543L)
  expect_identical(taxon_lca(tx, c(562, 28901, 9606), fraction = 0.6, weights = c(3, 1, 1)), 562L)
  # Weight 0 leaves a tax id out, whatever the fraction.
  expect_identical(taxon_lca(tx, c(562, 9606), weights = c(1, 0)), 562L)
  expect_identical(lca_quiet(tx, c(NA, 77), fraction = 0.5), NA_integer_)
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
  for (case in cases) {
    expect_error(eval(case[[1]]), case[[2]], class = "morvane_error_argument",
      info = deparse(case[[1]]))
  }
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
      got <- lca_quiet(tx, ids, group, fraction = f, weights = weights)
      want <- unlist(lapply(split(seq_along(ids), batch), function(at) {
        lca_quiet(tx, ids[at], group[at], fraction = f, weights = weights[at])
      }), use.names = FALSE)
      expect_identical(unname(got), want, info = paste(f, is.null(weights)))
    }
  }
})

# A random taxdump with names: taxon i is "taxon i", every 15th one
# "uncultured taxon i", and some tax ids deleted.
lca_dump <- function(env = parent.frame()) {
  set.seed(23)
  t <- random_tree(1500, reach = 1500)
  name <- ifelse(t$tax_id %% 15L == 0L, paste("uncultured taxon", t$tax_id),
    paste("taxon", t$tax_id))
  tx <- read_taxonomy(local_nodes_file(t$tax_id, t$parent, env = env))
  ix <- name_index(local_names_dmp(t$tax_id, name, env = env))
  deleted <- max(t$tax_id) + 1:20
  structure(list(taxonomy = tx, names = ix,
    merged = data.frame(old_tax_id = integer(0), new_tax_id = integer(0)),
    deleted = as.integer(deleted), source = "test"), class = "morvane_taxdump")
}

# The evidence of one group, member by member: each tax id's kind (NA,
# deleted, unknown, excluded by a tax id or a word in a name of its lineage,
# or used), the answer from the used ones, and the share of their weight
# under it.
ref_evidence <- function(x, col, ids, w, fraction, ex_ids, ex_words, missing) {
  sci <- taxon_names(x, col$tax_id)
  kind <- vapply(seq_along(ids), function(i) {
    id <- ids[i]
    if (is.na(id)) return("na")
    if (!id %in% col$tax_id) return(if (id %in% x$deleted) "deleted" else "unknown")
    path <- ref_lineage(col$tax_id, col$parent, id)
    words <- sci[match(path, col$tax_id)]
    hit <- any(path %in% ex_ids) || (length(ex_words) &&
      any(grepl(paste0("\\b(", paste(ex_words, collapse = "|"), ")\\b"), words, ignore.case = TRUE)))
    if (hit) "excluded" else if (w[i] > 0) "used" else "zero"
  }, "")
  used <- kind == "used"
  answer <- if (fraction < 1) {
    v <- ref_vote(col, ids[used], fraction, w[used])
    if (length(v) > 1L) NA_integer_ else v
  } else {
    ref_lca(col$tax_id, col$parent, ids[used])
  }
  if (missing == "na" && any(kind %in% c("na", "deleted", "unknown"))) answer <- NA_integer_
  under <- vapply(ids[used], function(i) answer %in% ref_lineage(col$tax_id, col$parent, i), TRUE)
  data.frame(tax_id = answer, n = length(ids), used = sum(used),
    excluded = sum(kind == "excluded"), deleted = sum(kind == "deleted"),
    unknown = sum(kind == "unknown"), na = sum(kind == "na"),
    share = if (is.na(answer)) NA_real_ else sum(w[used][under]) / sum(w[used]))
}

test_that("LCAs and votes leave out excluded, deleted, unknown and NA tax ids, and say so per group", {
  x <- lca_dump()
  col <- list(tax_id = x$taxonomy$tax_id, parent = x$taxonomy$parent)
  n_groups <- 60
  size <- sample(1:8, n_groups, TRUE)
  group <- rep(seq_len(n_groups), size)
  base <- sample(col$tax_id, n_groups, TRUE)
  ids <- ifelse(runif(length(group)) < 0.6, base[group], sample(col$tax_id, length(group), TRUE))
  odd <- sample(length(ids), 25)
  ids[odd] <- sample(c(NA, x$deleted[1:3], -4L, 10^6), 25, TRUE)
  w <- sample(c(0, 1, 2.5), length(ids), TRUE)
  ex_ids <- sample(col$tax_id[col$tax_id != 1L], 3)
  cases <- list(
    list(fraction = 1, weights = NULL, exclude = NULL, missing = "drop"),
    list(fraction = 1, weights = NULL, exclude = c("uncultured", as.character(ex_ids[1])),
      missing = "drop"),
    list(fraction = 1, weights = w, exclude = ex_ids, missing = "na"),
    list(fraction = 0.6, weights = NULL, exclude = "Uncultured Taxon", missing = "drop"),
    list(fraction = 0.75, weights = w, exclude = as.double(ex_ids), missing = "na"))
  for (case in cases) {
    info <- deparse(case[c("fraction", "exclude", "missing")])
    got <- lca_quiet(x, ids, group, fraction = case$fraction, weights = case$weights,
      exclude = case$exclude, missing = case$missing, evidence = TRUE)
    ww <- if (is.null(case$weights)) rep(1, length(ids)) else case$weights
    ex <- case$exclude
    words <- if (is.character(ex)) ex[!grepl("^[0-9]+$", ex)] else character(0)
    exid <- if (is.character(ex)) as.integer(ex[grepl("^[0-9]+$", ex)]) else ex
    want <- do.call(rbind, lapply(seq_len(n_groups), function(g) {
      at <- group == g
      ref_evidence(x, col, ids[at], ww[at], case$fraction, exid, words, case$missing)
    }))
    expect_identical(got$group, seq_len(n_groups), info = info)
    expect_identical(got[-1], want, info = info, ignore_attr = TRUE)
    plain <- lca_quiet(x, ids, group, fraction = case$fraction, weights = case$weights,
      exclude = case$exclude, missing = case$missing)
    expect_identical(unname(plain), got$tax_id, info = info)
    # A few groups look their words up among their own lineages only.
    few <- group <= 3
    got_few <- lca_quiet(x, ids[few], group[few], fraction = case$fraction,
      weights = case$weights[few], exclude = case$exclude, missing = case$missing,
      evidence = TRUE)
    expect_identical(got_few, got[1:3, ], info = info, ignore_attr = TRUE)
  }
})

test_that("deleted tax ids answer NA as unknown ones do, with one warning that counts them", {
  x <- lca_dump()
  a <- x$taxonomy$tax_id[5]
  d <- x$deleted[1:2]
  u <- 10^6
  asked <- c(a, d[1], u, d[2], d[1], NA)
  plain <- c(a, u, u, u, u, NA)
  values <- function(v) {
    if (inherits(v, "dist")) return(as.vector(v))
    if (is.data.frame(v)) v$query <- NULL
    v
  }
  calls <- list(
    rank = function(ids) taxon_rank(x, ids),
    parent = function(ids) taxon_parent(x, ids),
    lineage = function(ids) taxon_lineage(x, ids),
    lineage_ids = function(ids) taxon_lineage(x, ids, as_names = FALSE),
    names = function(ids) taxon_names(x, ids),
    all_names = function(ids) taxon_names(x, ids, all = TRUE)[-1],
    ranks = function(ids) taxon_ranks(x, ids, "no rank")[-1],
    children = function(ids) taxon_children(x, ids),
    lineage_table = function(ids) taxon_lineage_table(x, ids),
    lineage_string = function(ids) taxon_lineage_string(x, ids, "no rank", prefix = FALSE),
    dist = function(ids) taxon_dist(x, ids))
  for (f in names(calls)) {
    w <- NULL
    got <- withCallingHandlers(calls[[f]](asked), warning = function(cnd) {
      expect_null(w)
      w <<- cnd
      invokeRestart("muffleWarning")
    })
    expect_s3_class(w, "morvane_warning_deleted")
    expect_identical(w$count, 3L, info = f)
    expect_match(conditionMessage(w), paste0("3 deleted tax ids, answered NA: ", d[1], ", ", d[2],
      "."), fixed = TRUE, info = f)
    # The answers are those of unknown tax ids, which pass without a word.
    want <- expect_silent(calls[[f]](plain))
    expect_identical(values(got), values(want), info = f)
  }
  # A name index alone knows of no deleted tax ids.
  expect_silent(taxon_names(x$names, asked))
})

test_that("words of exclude that no scientific name holds are named in one warning", {
  x <- lca_dump()
  ids <- x$taxonomy$tax_id
  sci <- taxon_names(x, ids)
  far <- sci[length(sci)]
  # Held in a letter case that names do not have.
  odd <- sub("taxon", "tAXon", sci[length(sci) - 1L])
  words <- c("uncultured", "uncultred", far, "Uncultred", odd, "taxon 1 2", "uncultred")
  # Each word alone, against every scientific name.
  held <- vapply(words, function(w) {
    any(grepl(paste0("\\b", w, "\\b"), sci, ignore.case = TRUE))
  }, NA)
  want <- unique(words[!held])
  expect_identical(want, c("uncultred", "Uncultred", "taxon 1 2"))
  kept <- words[held]
  # Two members look their words up in their own lineages; all of them in
  # every name (twice: the second time from what the first kept).
  for (members in list(ids[5:6], ids, ids)) {
    info <- length(members)
    w <- NULL
    got <- withCallingHandlers(taxon_lca(x, members, exclude = words),
      morvane_warning_exclude = function(cnd) {
        expect_null(w)
        w <<- cnd
        invokeRestart("muffleWarning")
      })
    expect_identical(w$words, want, info = info)
    expect_match(conditionMessage(w), "3 words.*\"uncultred\", \"Uncultred\", \"taxon 1 2\"\\.$")
    expect_identical(got, taxon_lca(x, members, exclude = kept), info = info)
  }
  expect_silent(taxon_lca(x, ids[5:6], exclude = kept))
})

test_that("tax ids that are not nodes warn with their count, by class, and NA their groups if asked", {
  x <- lca_dump()
  d <- x$deleted[1]
  a <- x$taxonomy$tax_id[5]
  b <- x$taxonomy$tax_id[6]
  cases <- list(
    # tax ids, classes, counts (deleted, unknown, NA)
    list(c(a, d), "morvane_warning_deleted", c(1L, 0L, 0L)),
    list(c(a, 10^6, d, d), c("morvane_warning_deleted", "morvane_warning_unknown"), c(2L, 1L, 0L)),
    list(c(a, NA), "morvane_warning_missing", c(0L, 0L, 1L)),
    list(c(NA, -1L, d), c("morvane_warning_deleted", "morvane_warning_unknown",
      "morvane_warning_missing"), c(1L, 1L, 1L)))
  for (case in cases) {
    w <- tryCatch(taxon_lca(x, case[[1]]), warning = function(w) w)
    for (cl in case[[2]]) expect_s3_class(w, cl)
    expect_identical(unname(w$counts), case[[3]], info = deparse(case[[1]]))
    expect_match(conditionMessage(w), paste0("^`tax_ids` holds ",
      paste(case[[3]][case[[3]] > 0], collapse = "[^0-9]+[0-9()-]*[^0-9]+")))
  }
  # NA for the groups that hold any, dropped by default; other groups as they were.
  ids <- c(a, b, d, a, b)
  g <- c(1, 1, 1, 2, 2)
  expect_warning(dropped <- taxon_lca(x, ids, g), class = "morvane_warning_deleted")
  expect_identical(dropped[["1"]], dropped[["2"]])
  expect_warning(na <- taxon_lca(x, ids, g, missing = "na"), "answers are NA")
  expect_identical(na, c(`1` = NA, `2` = dropped[["2"]]))
  expect_warning(one <- taxon_lca(x, c(a, d), missing = "na"), "the answer is NA")
  expect_identical(one, NA_integer_)
  # Nothing to warn about: silent.
  expect_silent(taxon_lca(x, c(a, b), missing = "na"))
  # A factor's evidence has a row per level, an empty one with nothing.
  f <- factor(c("r1", "r1", "r1", "r3", "r3"), c("r1", "r2", "r3"))
  ev <- suppressWarnings(taxon_lca(x, ids, f, missing = "na", evidence = TRUE))
  expect_identical(ev$group, factor(c("r1", "r2", "r3"), c("r1", "r2", "r3")))
  expect_identical(ev$tax_id, c(NA, NA, dropped[["2"]]))
  expect_identical(ev$n, c(3L, 0L, 2L))
  expect_identical(ev$deleted, c(1L, 0L, 0L))
  expect_identical(ev$share, c(NA, NA, 1))
})

test_that("weights too large to add up give the answer of the same weights scaled down", {
  tx <- read_taxonomy(sample_file("nodes.dmp"))
  ids <- c(562, 562, 28901, 9606, 4932, 562)
  g <- c(1, 1, 1, 2, 2, 2)
  w <- c(1, 2, 1, 3, 1, 1)
  for (f in c(0.6, 0.3, 1)) {
    small <- taxon_lca(tx, ids, g, fraction = f, weights = w)
    expect_identical(taxon_lca(tx, ids, g, fraction = f, weights = w / 3 * 1e308), small)
    expect_identical(taxon_lca(tx, ids, g, fraction = f, weights = w * 1e-300), small)
  }
  ev <- taxon_lca(tx, ids, g, fraction = 0.6, weights = rep(1e308, 6), evidence = TRUE)
  expect_identical(ev$share, c(2 / 3, 2 / 3))
  expect_identical(ev$tax_id, c(562L, 2759L))
})

# Which descendants of `id` lie in the range of ranks from `top` down to
# `bottom`, taxon by taxon: at or below a taxon of rank `top` and strictly
# below none of rank `bottom`, looking at each one's whole lineage.
ref_rank_range <- function(col, id, top, bottom) {
  below <- ref_descendants(col$tax_id, col$parent, id)
  keep <- vapply(below, function(b) {
    path <- ref_lineage(col$tax_id, col$parent, b)
    r <- tolower(col$rank[match(path, col$tax_id)])
    any(r == tolower(top)) && !any(r[-length(r)] == tolower(bottom))
  }, TRUE)
  below[keep]
}

test_that("children, lineage tables and descendants by a range of ranks equal the walks", {
  for (path in tree_cases()) {
    tx <- read_taxonomy(path)
    col <- nodes_columns(path)
    root <- col$tax_id[col$parent == col$tax_id]
    ids <- c(root, sample(col$tax_id, 30), NA, -7L)
    # Children: the nodes whose parent each is, in file order.
    kids <- lapply(ids, function(i) col$tax_id[!is.na(i) & col$parent == i & col$tax_id != i])
    got <- taxon_children(tx, ids)
    known <- ids %in% col$tax_id
    want_query <- unlist(lapply(seq_along(ids), function(k) {
      if (!known[k]) ids[k] else rep(ids[k], length(kids[[k]]))
    }))
    expect_identical(got$query, as.integer(want_query))
    expect_identical(got$tax_id, unlist(lapply(seq_along(ids), function(k) {
      if (!known[k]) NA_integer_ else kids[[k]]
    })))
    expect_identical(got$rank, col$rank[match(got$tax_id, col$tax_id)])
    # Lineage tables: the lineages, one row per level.
    lt <- taxon_lineage_table(tx, ids)
    lin <- lapply(ids, function(i) ref_lineage(col$tax_id, col$parent, i))
    expect_identical(lt$tax_id, unlist(lin))
    expect_identical(lt$query, as.integer(rep(ids, lengths(lin))))
    expect_identical(lt$level, unlist(lapply(lin, function(l) if (anyNA(l)) NA_integer_ else seq_along(l))))
    expect_identical(lt$rank, col$rank[match(lt$tax_id, col$tax_id)])
    # Ranges of ranks, and single ranks in another letter case.
    ranks <- unique(col$rank)
    for (id in c(root, sample(col$tax_id, 8))) {
      r <- sample(ranks, 2, TRUE)
      expect_identical(taxon_descendants(tx, id, r), ref_rank_range(col, id, r[1], r[2]),
        info = paste(id, r))
      want <- ref_descendants(col$tax_id, col$parent, id)
      expect_identical(taxon_descendants(tx, id, toupper(r[1])),
        want[tolower(col$rank[match(want, col$tax_id)]) == tolower(r[1])])
    }
  }
  x <- read_taxdump(dirname(sample_file("nodes.dmp")))
  expect_identical(taxon_descendants(x, 543, c("genus", "species")), c(561L, 562L, 590L, 28901L))
  expect_identical(taxon_children(x, 561)$name, "Escherichia coli")
  expect_identical(utils::tail(taxon_lineage_table(x, 9606)$name, 3), c("Hominidae", "Homo", "Homo sapiens"))
  expect_named(taxon_lineage_table(x, 9606), c("query", "level", "tax_id", "rank", "name"))
  expect_identical(nrow(taxon_children(x, integer(0))), 0L)
})

test_that("rank tables fill their gaps as lineage strings do, for phyloseq", {
  x <- read_taxdump(dirname(sample_file("nodes.dmp")))
  col <- nodes_columns(sample_file("nodes.dmp"))
  ids <- c(col$tax_id, NA, 77L)
  plain <- taxon_ranks(x, ids)
  ranks <- names(plain)[-1]
  filled <- taxon_ranks(x, ids, fill = TRUE)
  # The nearest name to the left, taxon by taxon.
  for (i in seq_along(ids)) {
    v <- unlist(plain[i, -1])
    if (is.na(ids[i]) || !ids[i] %in% col$tax_id) {
      expect_true(all(is.na(unlist(filled[i, -1]))))
      next
    }
    want <- v
    for (j in seq_along(v)) {
      if (is.na(v[j])) {
        left <- v[seq_len(j - 1L)]
        left <- left[!is.na(left)]
        want[j] <- if (length(left)) paste("unclassified", left[length(left)], ranks[j]) else ""
      }
    }
    expect_identical(unlist(filled[i, -1]), want, info = ids[i])
  }
  m <- taxon_ranks(x, ids[1:5], fill = "unknown", matrix = TRUE)
  expect_false(anyNA(m))
  expect_identical(m[!is.na(as.matrix(plain[1:5, -1]))], unlist(plain[1:5, -1])[!is.na(unlist(plain[1:5, -1]))],
    ignore_attr = TRUE)
  expect_identical(taxon_ranks(x, 9606, "phylum", fill = TRUE)$phylum, "")
})

test_that("old argument names still work, with a classed warning", {
  x <- read_taxdump(dirname(sample_file("nodes.dmp")))
  tx <- x$taxonomy
  cases <- list(
    list(quote(taxon_lineage(x, 562, names = FALSE)), quote(taxon_lineage(x, 562, as_names = FALSE))),
    list(quote(taxon_ranks(x, 562, names = FALSE)), quote(taxon_ranks(x, 562, as_names = FALSE))),
    list(quote(taxon_descendants(x, tax_id = 543)), quote(taxon_descendants(x, 543))),
    list(quote(taxon_dist(taxonomy = tx, tax_ids = c(562, 9606))), quote(taxon_dist(tx, c(562, 9606)))))
  for (case in cases) {
    expect_warning(old <- eval(case[[1]]), "is now", class = "morvane_warning_deprecated")
    expect_identical(old, eval(case[[2]]), info = deparse(case[[1]]))
  }
  # Names by default where the taxdump holds them; tax ids on request.
  d <- taxon_dist(x, c(562, 9606, 77))
  expect_identical(labels(d), c("Escherichia coli", "Homo sapiens", "77"))
  expect_identical(labels(taxon_dist(x, c(562, 9606), as_names = FALSE)), c("562", "9606"))
  expect_identical(as.vector(d), as.vector(taxon_dist(tx, c(562, 9606, 77))))
})

test_that("the tree queries follow the vocabulary: x first, then tax_ids, the names switch as_names", {
  for (f in c("taxon_rank", "taxon_parent", "taxon_lineage", "taxon_lineage_table", "taxon_ranks",
    "taxon_children", "taxon_lca", "taxon_descendants", "taxon_subtree", "taxon_dist",
    "taxon_lineage_string")) {
    args <- names(formals(getExportedValue("morvane", f)))
    expect_identical(args[1:2], c("x", "tax_ids"), info = f)
    if ("as_names" %in% args) {
      expect_identical(formals(getExportedValue("morvane", f))$as_names, quote(has_names(x)),
        info = f)
    }
  }
})

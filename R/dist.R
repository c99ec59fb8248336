# Taxonomic distances among taxa: the tree work in R, the pairs in native code.

taxon_dist <- function(x, tax_ids, method = c("path", "half_path", "relative", "inverse_lca"),
                       as_names = has_names(x), taxonomy) {
  if (!missing(taxonomy)) {
    return(renamed_args(c(taxonomy = "x")))
  }
  call <- sys.call()
  tx <- as_taxonomy(x, "x", call)
  ids <- tax_id_arg(tax_ids, "tax_ids", call)
  method <- check_choice(method, names(dist_methods), "method", call)
  as_names <- as_names_arg(x, as_names, call)
  resolved <- resolve_tax_ids(x, ids, "tax_ids", call)
  deleted_warn(x, resolved, is.na(taxonomy_rows(tx, resolved)), "tax_ids", call)
  args <- pairwise_args(tx, resolved, function() taxonomy_broken("x", call))
  d <- native_pairwise(args$neighbour, args$tree_position, args$depth,
    args$missing, dist_methods[[method]])
  # Attributes are set one at a time on the fresh vector, which R then
  # modifies in place: the result may be large.
  attr(d, "Size") <- length(ids)
  attr(d, "Labels") <- dist_labels(x, tx, ids, resolved, as_names)
  attr(d, "Diag") <- FALSE
  attr(d, "Upper") <- FALSE
  attr(d, "method") <- method
  class(d) <- "dist"
  d
}

# The labels of the distances: the taxa's scientific names (so that
# plot(hclust(d)) reads), or their tax ids as given; a taxon without a
# name keeps its tax id.
dist_labels <- function(x, tx, ids, resolved, as_names) {
  label <- as.character(ids)
  if (as_names) {
    name <- taxon_names(x[["names"]], tx$tax_id[taxonomy_rows(tx, resolved)])
    label[!is.na(name)] <- name[!is.na(name)]
  }
  label
}

# The tree work for the distances among the taxa `ids` of a checked
# taxonomy: the arguments of morvane_pairwise, each within the routine's
# limits (tree positions a permutation of 1..k, every depth and neighbour
# value a positive integer). `corrupt` raises the error for a damaged object.
pairwise_args <- function(taxonomy, ids, corrupt) {
  k <- length(ids)
  row <- taxonomy_rows(taxonomy, ids)
  found <- !is.na(row)

  # Tree order of the taxa: by pre-order position, missing taxa last. The
  # missing ones get depth 1, and so does every neighbour value that
  # involves them (their pairs are NA anyway).
  missing <- !found
  position <- taxonomy$position[row]
  depth <- taxonomy$depth[row]
  if (anyNA(position[found]) || anyNA(depth[found]) || any(depth[found] < 1L)) corrupt()
  ord <- order(position, method = "radix", na.last = TRUE)
  tree_position <- integer(k)
  tree_position[ord] <- seq_len(k)
  depth[missing] <- 1L
  neighbour <- rep.int(1L, max(k - 1L, 0L))
  m <- sum(found)
  if (m > 1L) {
    sorted <- row[ord[seq_len(m)]]
    lca <- lca_rows(taxonomy, sorted[-m], sorted[-1L], corrupt)
    neighbour[seq_len(m - 1L)] <- taxonomy$depth[lca]
  }

  list(neighbour = neighbour, tree_position = tree_position, depth = depth,
    missing = missing)
}


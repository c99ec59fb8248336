# Taxonomic distances among taxa: the tree work in R, the pairs in native code.

taxon_dist <- function(taxonomy, tax_ids,
                       method = c("path", "half_path", "relative", "inverse_lca")) {
  call <- sys.call()
  tx <- as_taxonomy(taxonomy, "taxonomy", call)
  ids <- tax_id_arg(tax_ids, "tax_ids", call)
  method <- check_choice(method, names(dist_methods), "method")
  resolved <- resolve_tax_ids(taxonomy, ids, "tax_ids", call)
  args <- pairwise_args(tx, resolved, function() taxonomy_broken("taxonomy", call))
  d <- native_pairwise(args$neighbour, args$tree_position, args$depth,
    args$missing, dist_methods[[method]])
  # Attributes are set one at a time on the fresh vector, which R then
  # modifies in place: the result may be large.
  attr(d, "Size") <- length(ids)
  attr(d, "Labels") <- as.character(ids)
  attr(d, "Diag") <- FALSE
  attr(d, "Upper") <- FALSE
  attr(d, "method") <- method
  class(d) <- "dist"
  d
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


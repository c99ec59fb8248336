# Profiles: counts of taxa per sample rolled up the tree (taxon_profile()).
#
# Without a rank, every taxon's clade count is its own count plus its
# children's clade counts, found one tree level per round from the deepest:
# the (sample, taxon) pairs of a level, observed or carried up from the
# level below, are summed per pair and carried to their parents
# (clade_sums()). Each round handles only the pairs of its level, so the
# work and the memory grow with the taxa observed and their ancestors,
# never with the size of the tree. With a rank, each distinct observed
# taxon climbs once to its nearest ancestor of that rank (or none), and the
# counts are summed per sample and that ancestor by one sort.

taxon_profile <- function(x, tax_ids, counts = NULL, samples = NULL, rank = NULL,
                          as_names = has_names(x), matrix = FALSE) {
  call <- sys.call()
  tx <- as_taxonomy(x, "x", call)
  ids <- tax_id_arg(tax_ids, "tax_ids", call)
  n_rows <- length(ids)
  w <- profile_counts_arg(counts, n_rows, call)
  s <- profile_samples_arg(samples, n_rows, call)
  if (!is.null(rank)) {
    rank <- check_string(rank, "rank", call)
    spell <- rank_columns(tx, rank, call, arg = "rank")$spell
  }
  as_names <- check_flag(as_names, "as_names", call)
  if (as_names && !has_names(x)) {
    stop_arg("as_names", paste0("is TRUE, but `x` holds no names: give a taxdump read with ",
      "its names.dmp (read_taxdump())."), call)
  }
  matrix <- check_flag(matrix, "matrix", call)

  # Rows of count 0 (a table melted with its zeros) add nothing.
  if (!is.null(w) && any(w == 0)) {
    keep <- which(w != 0)
    ids <- ids[keep]
    w <- w[keep]
    s$code <- s$code[keep]
  }
  if (is.null(w)) w <- rep.int(1, length(ids))
  found <- profile_rows(x, tx, ids, w, s, call)
  # Only the rows kept go on; the vectors of all rows go first, as the sums
  # need several times their size.
  code <- s$code[found$used]
  w <- w[found$used]
  rows <- found$rows
  dropped <- found$dropped
  s$code <- NULL
  rm(found, ids)
  out <- if (is.null(rank)) {
    clade_sums(tx, code, rows, w)
  } else {
    rank_sums(tx, code, rows, w, rank_ancestors(tx, rows, spell))
  }
  rm(code, rows, w)
  profile_result(x, tx, out, s, rank, as_names, matrix, dropped)
}

# Counts: NULL (each row counts 1), or finite numbers of 0 or more, one per
# row, as doubles.
profile_counts_arg <- function(counts, n, call) {
  if (is.null(counts)) return(NULL)
  if (!is.numeric(counts) || is.object(counts)) {
    stop_arg("counts", paste0("must be NULL or a numeric vector, not ", describe(counts),
      "."), call)
  }
  if (length(counts) != n) {
    stop_arg("counts", paste0("must have the length of `tax_ids` (", n, "), not ",
      length(counts), "."), call)
  }
  w <- as.vector(counts, "double")
  if (anyNA(w) || any(!is.finite(w)) || any(w < 0)) {
    stop_arg("counts", "must hold finite numbers of 0 or more, without NA.", call)
  }
  w
}

# The sample of each row as a code into `labels`: a factor's levels (all of
# them, used or not), or the sorted distinct values of a vector; no samples
# is one sample. `values` turns codes back into the user's type.
profile_samples_arg <- function(samples, n, call) {
  if (is.null(samples)) {
    return(list(code = rep.int(1L, n), labels = NULL, values = NULL))
  }
  if (!(is.atomic(samples) || is.factor(samples)) || !is.null(dim(samples)) ||
      is.list(samples)) {
    stop_arg("samples", paste0("must be NULL, a vector or a factor, not ", describe(samples),
      "."), call)
  }
  if (length(samples) != n) {
    stop_arg("samples", paste0("must have the length of `tax_ids` (", n, "), not ",
      length(samples), "."), call)
  }
  if (anyNA(samples)) stop_arg("samples", "must not contain NA.", call)
  if (is.factor(samples)) {
    labels <- levels(samples)
    return(list(code = as.integer(samples), labels = labels,
      values = function(code) factor(labels[code], levels = labels)))
  }
  plain <- as.vector(samples)
  distinct <- sort(unique(plain), method = "radix")
  list(code = match(plain, distinct), labels = as.character(distinct),
    values = function(code) distinct[code])
}

# The taxonomy rows of the tax ids, merged tax ids answered for their
# replacements with a warning; deleted, unknown and NA tax ids are left out,
# each kind with a warning, and returned in `dropped` (sample code, tax id,
# status, count summed per sample and tax id). `used` are the indices of
# the rows kept, `rows` their taxonomy rows.
profile_rows <- function(x, tx, ids, w, s, call) {
  rows <- taxonomy_rows(tx, ids)
  lost <- which(is.na(rows))
  dropped <- NULL
  if (length(lost)) {
    distinct <- unique(ids[lost])
    current <- taxon_current(x, distinct, status = TRUE)
    at <- match(ids[lost], distinct)
    status <- current$status[at]
    merged <- which(status == "merged")
    if (length(merged)) {
      rows[lost[merged]] <- taxonomy_rows(tx, current$current[at[merged]])
      profile_warn(current, "merged", "counted for the tax ids that replace them", call)
    }
    gone <- lost[status != "merged"]
    if (length(gone)) {
      dropped <- profile_dropped(s$code[gone], ids[gone], status[status != "merged"],
        w[gone])
      for (kind in c("deleted", "unknown")) {
        profile_warn(current, kind, "left out of the profile (see attr(, \"dropped\"))", call)
      }
    }
  }
  used <- which(!is.na(rows))
  list(rows = rows[used], used = used, dropped = dropped)
}

profile_warn <- function(current, kind, what, call) {
  these <- current$tax_id[current$status == kind]
  if (!length(these)) return(invisible())
  shown <- if (kind == "merged") {
    paste0(these, " -> ", current$current[current$status == kind])
  } else {
    as.character(these)
  }
  label <- c(merged = "merged", deleted = "deleted", unknown = "unknown or NA")[[kind]]
  warn(paste0("`tax_ids` holds ", length(these), " ", label, " tax id",
    if (length(these) > 1L) "s", ", ", what, ": ",
    paste(utils::head(shown, 5L), collapse = ", "), if (length(these) > 5L) ", ...", "."),
    kind, call)
}

# The rows left out, summed per sample, tax id and status.
profile_dropped <- function(code, ids, status, w) {
  distinct <- unique(ids)
  nd <- length(distinct)
  sums <- key_sums((code - 1) * nd + match(ids, distinct), list(w))
  s0 <- (sums$key - 1) %/% nd
  at <- sums$key - s0 * nd
  list(sample = as.integer(s0 + 1), tax_id = distinct[at],
    status = status[match(distinct, ids)][at], count = sums$values[[1L]])
}

# The key of a (sample, pre-order position) pair: `(sample - 1) * n + pos`
# for n nodes, an integer while it fits, a double beyond. Sorted keys are
# the pairs by sample, then in depth-first order of the tree.
pair_key <- function(code, pos, n) {
  top <- if (length(code)) max(code) else 0L
  if (top <= (.Machine$integer.max - n) %/% n) (code - 1L) * n + pos else (code - 1) * n + pos
}

# The sum of each vector in `values` per run of equal keys of the sorted
# `key`: `key`, each run's key, and `values`, the sums (differences of
# running sums, which R adds in long double).
run_sums <- function(key, values) {
  m <- length(key)
  if (!m) return(list(key = key, values = lapply(values, function(v) numeric(0))))
  ends <- c(which(key[-1L] != key[-m]), m)
  sums <- lapply(values, function(v) {
    run <- cumsum(v)[ends]
    run - c(0, run[-length(run)])
  })
  list(key = key[ends], values = sums)
}

# The same for keys in any order, by one radix sort.
key_sums <- function(key, values) {
  o <- order(key, method = "radix")
  run_sums(key[o], lapply(values, function(v) v[o]))
}

# Every taxon's own and clade count per sample, one tree level per round
# from the deepest. The rows are sorted once by depth, then sample and tree
# position; so each level's observed pairs are in key order, and so are the
# pairs carried up from the level below, since the parents of taxa of one
# depth in depth-first order come in depth-first order too. The two sorted
# lists of a level are merged by counting, for each key, the keys of the
# other list before it (findInterval()), summed per key, and carried to the
# parents. The levels' pairs, each taxon at one level, are put in key order
# at the end.
clade_sums <- function(tx, code, rows, w) {
  n <- length(tx$tax_id)
  pos <- tx$position[rows]
  depth <- tx$depth[rows]
  key <- pair_key(code, pos, n)
  rm(pos)
  o <- order(depth, key, decreasing = c(TRUE, FALSE), method = "radix")
  key <- key[o]
  w <- w[o]
  # The rows of each depth, deepest first, from a count of the depths.
  per_depth <- rev(tabulate(depth))
  rm(o, depth)
  m <- length(key)
  ends <- cumsum(per_depth)
  starts <- ends - per_depth + 1L
  position <- tx$position
  preorder <- tx$preorder
  parent_row <- tx$parent_row
  out_key <- list()
  out_own <- list()
  out_clade <- list()
  up_key <- key[0L]
  up_w <- numeric(0)
  for (r in seq_along(per_depth)) {
    i <- if (per_depth[r]) starts[r]:ends[r] else integer(0)
    a <- key[i]
    b <- up_key
    if (!length(a) && !length(b)) next
    # The place of each key in the merged list: its index in its own list
    # plus the keys of the other list before it (ties: observed first).
    at_a <- seq_along(a) + findInterval(a - 1L, b)
    at_b <- seq_along(b) + findInterval(b, a)
    merged <- a[0L][seq_len(length(a) + length(b))]
    merged[at_a] <- a
    merged[at_b] <- b
    own <- numeric(length(merged))
    own[at_a] <- w[i]
    clade <- own
    clade[at_b] <- up_w
    sums <- run_sums(merged, list(own, clade))
    k <- length(out_key) + 1L
    out_key[[k]] <- sums$key
    out_own[[k]] <- sums$values[[1L]]
    out_clade[[k]] <- sums$values[[2L]]
    # Up to the parents, the roots staying.
    s0 <- (sums$key - 1L) %/% n
    node <- preorder[sums$key - s0 * n]
    p <- parent_row[node]
    climb <- which(p != node)
    up_key <- s0[climb] * n + position[p[climb]]
    up_w <- sums$values[[2L]][climb]
  }
  # Each list goes once it is joined, as the answer is most of the memory.
  key <- unlist(out_key, use.names = FALSE)
  rm(out_key)
  if (is.null(key)) key <- integer(0)
  o <- order(key, method = "radix")
  key <- key[o]
  count <- c(numeric(0), unlist(out_own, use.names = FALSE))[o]
  rm(out_own)
  clade <- c(numeric(0), unlist(out_clade, use.names = FALSE))[o]
  rm(out_clade, o)
  s0 <- (key - 1L) %/% n
  row <- preorder[key - s0 * n]
  rm(key)
  list(sample = as.integer(s0 + 1L), row = row, count = count, clade = clade)
}

# The row of the nearest ancestor of each of `rows` (itself included) whose
# rank is one of `spell`, NA where there is none; the distinct rows climb
# together, one level per round, each until it finds one.
rank_ancestors <- function(tx, rows, spell) {
  distinct <- unique(rows)
  found <- rep.int(NA_integer_, length(distinct))
  node <- distinct
  who <- seq_along(distinct)
  rank <- tx$rank
  parent_row <- tx$parent_row
  while (length(node)) {
    hit <- rank[node] %in% spell
    found[who[hit]] <- node[hit]
    up <- parent_row[node]
    more <- which(!hit & up != node)
    node <- up[more]
    who <- who[more]
  }
  found[match(rows, distinct)]
}

# The counts per sample and taxon of the rank (`anc`, the rank's ancestor
# of each row, NA where there is none: those are summed into one unassigned
# row per sample, last, whose own count is its clade count, as they are
# assigned to it directly).
rank_sums <- function(tx, code, rows, w, anc) {
  n <- length(tx$tax_id)
  pos <- tx$position[anc]
  pos[is.na(pos)] <- n + 1L
  own <- w * (is.na(anc) | rows == anc)
  sums <- key_sums(pair_key(code, pos, n + 1L), list(own, w))
  s0 <- (sums$key - 1L) %/% (n + 1L)
  at <- sums$key - s0 * (n + 1L)
  at[at > n] <- NA_integer_
  list(sample = as.integer(s0 + 1L), row = tx$preorder[at], count = sums$values[[1L]],
    clade = sums$values[[2L]])
}

# The profile as a data frame (or matrix) of the user's samples, tax ids and,
# with `as_names`, names; the rows left out as its attribute "dropped".
profile_result <- function(x, tx, out, s, rank, as_names, matrix, dropped) {
  tax_id <- tx$tax_id[out$row]
  if (matrix) {
    return(profile_matrix(tx, out, s, tax_id, dropped))
  }
  cols <- list()
  if (!is.null(s$values)) cols$sample <- s$values(out$sample)
  cols$tax_id <- tax_id
  if (as_names) {
    name <- row_names(x, tx, out$row)
    if (!is.null(rank)) name[is.na(out$row)] <- "unassigned"
    cols$name <- name
  }
  cols$rank <- tx$rank[out$row]
  cols$count <- out$count
  cols$clade_count <- out$clade
  df <- structure(cols, class = "data.frame", row.names = .set_row_names(length(tax_id)))
  if (!is.null(dropped)) attr(df, "dropped") <- dropped_frame(dropped, s)
  df
}

dropped_frame <- function(dropped, s) {
  cols <- list()
  if (!is.null(s$values)) cols$sample <- s$values(dropped$sample)
  cols$tax_id <- dropped$tax_id
  cols$status <- dropped$status
  cols$count <- dropped$count
  structure(cols, class = "data.frame", row.names = .set_row_names(length(cols$tax_id)))
}

# Clade counts, taxa by samples: taxa in depth-first order (the unassigned
# row, with a rank, last), one column per sample label.
profile_matrix <- function(tx, out, s, tax_id, dropped) {
  taxa <- unique(out$row)
  taxa <- taxa[order(tx$position[taxa], method = "radix", na.last = TRUE)]
  labels <- if (is.null(s$labels)) "all" else s$labels
  m <- base::matrix(0, length(taxa), length(labels))
  m[cbind(match(out$row, taxa), out$sample)] <- out$clade
  ids <- as.character(tx$tax_id[taxa])
  ids[is.na(taxa)] <- "unassigned"
  dimnames(m) <- list(ids, labels)
  if (!is.null(dropped)) attr(m, "dropped") <- dropped_frame(dropped, s)
  m
}

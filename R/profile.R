# Profiles: counts of taxa per sample rolled up the tree (taxon_profile()).
#
# The counts are first summed per sample and taxon. Then, without a rank,
# every taxon's clade count is its own count plus its children's clade
# counts, found one tree level per round from the deepest: the (sample,
# taxon) pairs of a level, observed or carried up from the level below, are
# summed by one sort of their keys and carried to their parents. Each round
# handles only the pairs of its level, so the work and the memory grow with
# the taxa observed and their ancestors, never with the size of the tree.
# With a rank, each observed taxon climbs once to its nearest ancestor of
# that rank (or none), and the counts are summed per sample and that
# ancestor.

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
  pairs <- pair_sums(s$code[found$used], found$rows, w[found$used], length(tx$tax_id))
  out <- if (is.null(rank)) {
    clade_sums(tx, pairs)
  } else {
    rank_sums(tx, pairs, rank_ancestors(tx, pairs$row, spell))
  }
  profile_result(x, tx, out, s, rank, as_names, matrix, found$dropped)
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
  sums <- key_sums((code - 1) * length(distinct) + match(ids, distinct), list(w))
  at <- sums$first
  list(sample = code[at], tax_id = ids[at], status = status[at], count = sums$values[[1L]])
}

# The counts summed per (sample, row): `sample`, `row`, `count`. `n` is the
# number of nodes, so that `(sample - 1) * n + row` is a key of a pair.
pair_sums <- function(code, rows, w, n) {
  key <- pair_key(code, rows, n)
  sums <- key_sums(key, list(w))
  list(sample = code[sums$first], row = rows[sums$first], count = sums$values[[1L]])
}

pair_key <- function(code, rows, n) {
  top <- if (length(code)) max(code) else 0L
  if (top <= (.Machine$integer.max - n) %/% n) (code - 1L) * n + rows else (code - 1) * n + rows
}

# The sum of each vector in `values` per distinct key: `first`, an index of
# each key's first element in sorted order of the keys (so that a caller
# takes the pair's fields from it), and `values`, the sums. One radix sort;
# the sums are differences of running sums in R's long double.
key_sums <- function(key, values) {
  o <- order(key, method = "radix")
  k <- key[o]
  m <- length(k)
  if (!m) return(list(first = integer(0), values = lapply(values, function(v) numeric(0))))
  ends <- c(which(k[-1L] != k[-m]), m)
  starts <- c(1L, ends[-length(ends)] + 1L)
  sums <- lapply(values, function(v) {
    run <- cumsum(v[o])[ends]
    run - c(0, run[-length(run)])
  })
  list(first = o[starts], values = sums)
}

# Every taxon's own and clade count per sample, one tree level per round
# from the deepest: the pairs of a level are its observed ones and those
# carried up from its children, summed per key; the clade counts then go up
# to the parents.
clade_sums <- function(tx, pairs) {
  if (!length(pairs$row)) return(c(pairs, list(clade = numeric(0))))
  n <- length(tx$tax_id)
  depth <- tx$depth[pairs$row]
  o <- order(depth, decreasing = TRUE, method = "radix")
  level <- depth[o]
  sample <- pairs$sample[o]
  row <- pairs$row[o]
  count <- pairs$count[o]
  parent_row <- tx$parent_row
  ends <- c(which(level[-1L] != level[-length(level)]), length(level))
  starts <- c(1L, ends[-length(ends)] + 1L)
  at_level <- stats::setNames(seq_along(starts), level[starts])
  out <- list()
  up <- list(sample = integer(0), row = integer(0), clade = numeric(0))
  top <- if (length(level)) level[1L] else 0L
  for (d in rev(seq_len(top))) {
    r <- at_level[as.character(d)]
    i <- if (is.na(r)) integer(0) else starts[r]:ends[r]
    s_d <- c(sample[i], up$sample)
    r_d <- c(row[i], up$row)
    if (!length(r_d)) next
    own <- c(count[i], numeric(length(up$row)))
    sums <- key_sums(pair_key(s_d, r_d, n), list(own, c(count[i], up$clade)))
    at <- sums$first
    part <- list(sample = s_d[at], row = r_d[at], count = sums$values[[1L]],
      clade = sums$values[[2L]])
    out[[length(out) + 1L]] <- part
    p <- parent_row[part$row]
    climb <- which(p != part$row)
    up <- list(sample = part$sample[climb], row = p[climb], clade = part$clade[climb])
  }
  all <- lapply(c(sample = "sample", row = "row", count = "count", clade = "clade"),
    function(f) unlist(lapply(out, `[[`, f), use.names = FALSE))
  # Per sample, in depth-first order of the tree.
  o <- order(all$sample, tx$position[all$row], method = "radix")
  lapply(all, function(v) v[o])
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

# The counts per sample and taxon of the rank (`anc`, NA for the rows with
# no ancestor of that rank, summed into one unassigned row per sample, last,
# whose own count is its clade count: they are assigned to it directly).
rank_sums <- function(tx, pairs, anc) {
  n <- length(tx$tax_id)
  home <- anc
  home[is.na(home)] <- n + 1L
  own <- pairs$count * (is.na(anc) | pairs$row == anc)
  sums <- key_sums(pair_key(pairs$sample, home, n + 1L), list(own, pairs$count))
  at <- sums$first
  out <- list(sample = pairs$sample[at], row = anc[at], count = sums$values[[1L]],
    clade = sums$values[[2L]])
  position <- tx$position[out$row]
  o <- order(out$sample, position, method = "radix", na.last = TRUE)
  lapply(out, function(v) v[o])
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

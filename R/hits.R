# Hit tables of BLAST, DIAMOND and MMseqs2: per query, the hits within a top
# percentage of its best score (after the minimums), and the LCA or vote of
# their tax ids (taxon_hits()).
#
# A data frame is answered at once. A file is cut into chunks of whole lines
# and each chunk answered on its own: all its queries but the first and the
# last, whose hits may go on in the chunks beside it. The rows of those two
# come back with the chunk's answers, and are answered together at the end,
# the rows of one query from two chunks joined, so that each query is
# answered once, from all its hits. The chunks of a plain file are ranges of
# bytes, which each task reads itself; those of a compressed file or a
# stream are read here, in turn, and handed over. Tasks run here, on the
# workers of a `parallel` cluster, or as futures of the user's plan; a
# worker opens the taxdump's store once and keeps it.

# The columns of BLAST's tabular output (-outfmt 6) by default, which
# DIAMOND and MMseqs2 write in the same order.
hit_columns <- c("qseqid", "sseqid", "pident", "length", "mismatch", "gapopen", "qstart",
  "qend", "sstart", "send", "evalue", "bitscore")

taxon_hits <- function(x, hits, tax_ids = NULL, map = NULL, top = 10, min_score = NULL,
                       min_identity = NULL, fraction = 1, query = "qseqid",
                       subject = "sseqid", score = "bitscore", identity = "pident",
                       columns = NULL, header = FALSE, chunk_size = 1e6, cluster = NULL,
                       progress = interactive(), as_names = has_names(x), ...) {
  call <- sys.call()
  as_taxonomy(x, "x", call)
  opts <- hit_options(top, min_score, min_identity, fraction, map, list(...), call)
  as_names <- check_flag(as_names, "as_names", call)
  if (as_names && !has_names(x)) {
    stop_arg("as_names", paste0("is TRUE, but `x` holds no names: give a taxdump read with ",
      "its names.dmp (read_taxdump())."), call)
  }
  if (is.null(tax_ids) == is.null(map)) {
    stop_arg("tax_ids", paste0("or `map` must be given, not ",
      if (is.null(map)) "neither" else "both", ": the column of tax ids, or a map from ",
      "subject ids to tax ids."), call)
  }
  want <- list(query = query, score = score, tax = tax_ids,
    identity = if (!is.null(opts$min_identity)) identity,
    subject = if (!is.null(map)) subject)
  want <- want[!vapply(want, is.null, NA)]
  res <- if (is.data.frame(hits)) {
    cols <- hit_frame_columns(hits, want, call)
    run <- hit_run(x, cols, opts, contiguous = FALSE)
    hit_warnings(list(run), call)
    run$answer
  } else if (is.character(hits) && length(hits) == 1L && !is.na(hits)) {
    hit_file(x, check_file(hits, "hits", call), want, opts, columns, header, chunk_size,
      cluster, progress, call)
  } else {
    stop_arg("hits", paste0("must be a data frame or the path of a file, not ",
      describe(hits), "."), call)
  }
  if (as_names && !is.null(res$tax_id)) {
    at <- match("tax_id", names(res))
    res <- c(res[seq_len(at)], list(name = taxon_names(x, res$tax_id)),
      res[-seq_len(at)])
  }
  structure(res, class = "data.frame", row.names = .set_row_names(length(res$query)))
}

# The filters and the LCA's arguments, checked once for every chunk.
hit_options <- function(top, min_score, min_identity, fraction, map, dots, call) {
  number <- function(v, arg, lo = -Inf, hi = Inf) {
    if (!is.numeric(v) || is.object(v) || length(v) != 1L || is.na(v) || v < lo || v > hi) {
      stop_arg(arg, paste0("must be a single number", if (is.finite(lo)) paste0(" from ",
        lo, " to ", hi), ", not ", describe(v), "."), call)
    }
    as.double(v)
  }
  top <- number(top, "top", 0, 100)
  if (!is.null(min_score)) min_score <- number(min_score, "min_score")
  if (!is.null(min_identity)) min_identity <- number(min_identity, "min_identity")
  list(top = top, min_score = min_score, min_identity = min_identity,
    fraction = lca_fraction_arg(fraction, call), map = hit_map_arg(map, call), dots = dots)
}

# A map from subject ids to tax ids: a data frame of two columns (subject
# id, tax id) or a vector of tax ids named by subject id; NULL stays NULL.
hit_map_arg <- function(map, call) {
  if (is.null(map)) return(NULL)
  if (is.data.frame(map) && length(map) == 2L) {
    key <- map[[1L]]
    ids <- map[[2L]]
  } else if (is.atomic(map) && !is.null(names(map))) {
    key <- names(map)
    ids <- unname(map)
  } else {
    stop_arg("map", paste0("must be a data frame of two columns (subject id, tax id) or a ",
      "named vector of tax ids, not ", describe(map), "."), call)
  }
  key <- as.character(key)
  if (anyNA(key) || anyDuplicated(key)) {
    stop_arg("map", "must give each subject id once, without NA.", call)
  }
  list(key = key, tax_id = tax_id_arg(ids, "map", call))
}

# The wanted columns of a data frame of hits, as plain vectors.
hit_frame_columns <- function(hits, want, call) {
  at <- hit_select(want, names(hits), length(hits), call)
  hit_typed(lapply(at, function(j) hits[[j]]), call)
}

# The position of each wanted column, given by name or position; errors name
# the argument that gave it.
hit_select <- function(want, names, n, call) {
  args <- c(query = "query", score = "score", tax = "tax_ids", identity = "identity",
    subject = "subject")
  out <- integer(0)
  for (w in names(want)) {
    v <- want[[w]]
    arg <- args[[w]]
    j <- if (is.character(v) && length(v) == 1L && !is.na(v)) {
      match(v, names)
    } else if (is.numeric(v) && length(v) == 1L && !is.na(v) && v == trunc(v)) {
      if (v >= 1 && v <= n) as.integer(v) else NA_integer_
    } else {
      stop_arg(arg, paste0("must be a column name or position, not ", describe(v), "."), call)
    }
    if (is.na(j)) {
      stop_arg(arg, paste0("names no column of the hits (", n, " columns",
        if (length(names)) paste0(": ", paste(utils::head(names, 14L), collapse = ", ")),
        ")."), call)
    }
    out[[w]] <- j
  }
  out
}

# The columns in the types the answers need: queries and subjects as
# strings, scores and identities as doubles, tax ids as integers. Tax ids
# written as a list ("9606;9598", as BLAST's staxids) give their first;
# what is not a whole number (DIAMOND writes no tax id as 0) is unknown.
hit_typed <- function(cols, call) {
  for (w in intersect(c("query", "subject"), names(cols))) {
    v <- cols[[w]]
    cols[[w]] <- if (is.factor(v)) as.character(v) else as.vector(v, "character")
  }
  for (w in intersect(c("score", "identity"), names(cols))) {
    v <- cols[[w]]
    if (!is.numeric(v) || is.object(v)) {
      stop_arg(w, paste0("names a column that is not numeric: ", describe(v), "."), call)
    }
    cols[[w]] <- as.vector(v, "double")
  }
  if (!is.null(cols$tax)) {
    v <- cols$tax
    if (is.factor(v)) v <- as.character(v)
    if (is.character(v)) {
      v <- sub(";.*", "", v, perl = TRUE)
      v[!grepl("^[ \t]*[+-]?[0-9]{1,10}[ \t\r]*$", v, perl = TRUE)] <- NA_character_
      v <- as.double(v)
      v[!is.na(v) & abs(v) > .Machine$integer.max] <- NA
    } else if (!is.numeric(v) || is.object(v)) {
      stop_arg("tax_ids", paste0("names a column that holds no tax ids: ", describe(v), "."),
        call)
    } else if (is.double(v)) {
      v[!is.na(v) & (v != trunc(v) | abs(v) > .Machine$integer.max)] <- NA
    }
    cols$tax <- as.vector(v, "integer")
  }
  cols
}

# The answers for the hits `cols` (from hit_typed(), the map not yet
# applied): per query, the hits that pass the minimums, then those within
# `top` percent of the query's best score among them, and the LCA (or vote)
# of their tax ids. Queries are the runs of equal ids when `contiguous`, the
# distinct ids otherwise, in order of appearance; a query without a hit left
# is answered NA. A list of columns: query, the LCA's answer (tax_id, or the
# columns of a data frame that taxon_lca() gives), hits (the number used).
# A caller that knows where the runs start gives `starts`.
hit_answer <- function(x, cols, opts, contiguous, starts = NULL) {
  q <- cols$query
  n <- length(q)
  if (contiguous) {
    if (is.null(starts)) starts <- if (n) which(c(TRUE, q[-1L] != q[-n])) else integer(0)
    uq <- q[starts]
    code <- rep.int(seq_along(starts), diff(c(starts, n + 1L)))
  } else {
    uq <- unique(q)
    code <- match(q, uq)
  }
  ids <- if (is.null(opts$map)) cols$tax else opts$map$tax_id[match(cols$subject, opts$map$key)]
  s <- cols$score
  keep <- !is.na(s)
  if (!is.null(opts$min_score)) keep <- keep & s >= opts$min_score
  if (!is.null(opts$min_identity)) {
    keep <- keep & !is.na(cols$identity) & cols$identity >= opts$min_identity
  }
  keep <- which(keep)
  nq <- length(uq)
  best <- rep.int(-Inf, nq)
  if (length(keep)) {
    o <- keep[order(code[keep], -s[keep], method = "radix")]
    first <- o[c(TRUE, code[o][-1L] != code[o][-length(o)])]
    best[code[first]] <- s[first]
    keep <- keep[s[keep] >= best[code[keep]] - abs(best[code[keep]]) * opts$top / 100]
  }
  groups <- structure(code[keep], levels = as.character(seq_len(nq)), class = "factor")
  lca <- do.call(taxon_lca, c(list(x, ids[keep], groups = groups, fraction = opts$fraction),
    opts$dots))
  answer <- if (is.data.frame(lca)) as.list(lca) else list(tax_id = unname(lca))
  c(list(query = uq), answer, list(hits = tabulate(code[keep], nq)))
}

# The answer of a whole table, its warnings kept rather than raised (see
# hit_warnings()).
hit_run <- function(x, cols, opts, contiguous, starts = NULL) {
  held <- list()
  answer <- withCallingHandlers(hit_answer(x, cols, opts, contiguous, starts),
    warning = function(w) {
      held[[length(held) + 1L]] <<- w
      invokeRestart("muffleWarning")
    })
  list(answer = answer, warnings = held)
}

# Columns of several answers end to end.
hit_bind <- function(parts) {
  parts <- parts[lengths(parts) > 0L]
  if (!length(parts)) return(NULL)
  stats::setNames(lapply(names(parts[[1L]]), function(f) {
    unlist(lapply(parts, `[[`, f), use.names = FALSE)
  }), names(parts[[1L]]))
}

# The warnings of the runs, raised once each in the user's call: the first
# of each kind, with how many more were like it.
hit_warnings <- function(runs, call) {
  held <- unlist(lapply(runs, `[[`, "warnings"), recursive = FALSE)
  held <- hit_lost_summed(held)
  if (length(held)) {
    kinds <- vapply(held, function(w) paste(class(w), collapse = " "), "")
    for (k in unique(kinds)) {
      same <- held[kinds == k]
      w <- same[[1L]]
      if (length(same) > 1L) {
        w$message <- paste0(w$message, " (and ", length(same) - 1L,
          " more such warnings from other chunks of the hits)")
      }
      w$call <- call
      warning(w)
    }
  }
  invisible()
}

# The warnings of taxon_lca() about tax ids that are not nodes (those with
# `counts`, one per chunk and mix of kinds) made one, whose counts are those
# of all the hits.
hit_lost_summed <- function(held) {
  lost <- vapply(held, function(w) is.integer(w$counts), NA)
  if (sum(lost) < 2L) return(held)
  counts <- Reduce(`+`, lapply(held[lost], `[[`, "counts"))
  word <- c(deleted = "deleted tax id", unknown = "unknown tax id", missing = "NA tax id")
  kinds <- names(counts)[counts > 0L]
  parts <- paste0(counts[kinds], " ", word[kinds], ifelse(counts[kinds] > 1L, "s", ""))
  what <- if (length(parts) > 1L) {
    paste0(paste(parts[-length(parts)], collapse = ", "), " and ", parts[length(parts)])
  } else {
    parts
  }
  first <- held[lost][[1L]]
  fate <- sub("^[^:]*: ", "", conditionMessage(first))
  w <- morvane_condition(paste0("`tax_ids` holds ", what, " in all: ", fate), kinds,
    "morvane_warning", first$call, counts = counts)
  c(held[!lost], list(w))
}

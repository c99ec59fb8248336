# Lineages as text: each taxon's whole lineage as one string, in memory
# (taxon_lineage_text()) or line by line into a file (write_lineages()).
#
# No string is made per ancestor. The text of each lineage is written as
# bytes into a raw vector, a NUL after it, and the strings of a whole buffer
# are made by one call of the pool reader (native_block_strings()). The bytes
# of a name come from the name pool, by the offset of the taxon's scientific
# name; those of a tax id from its digits.
#
# Lineages share their upper parts. The nodes on the way up from the taxa
# asked for form a tree; in it, the taxa asked for and the nodes where two
# lineages part ("kept" nodes) get their text written once, and every other
# node lies on a chain that runs down from a kept node to the next one. The
# text of a kept node is the text of the kept node above it, copied whole,
# then the names of the chain below that one, each after the separator.
# Kept nodes are written in rounds, one per kept node above them, so that a
# round copies only from the round before. The kept nodes that only part
# lineages hold at most as many bytes as the taxa below them, so the buffers
# hold at most about twice the bytes of the answer, and a chunk of taxa in
# tree order shares nearly all of them.
#
# The copy of the text above is the bulk of the bytes, and vectorised R
# copies bytes one index at a time. So it is copied as words of 16 bytes
# (text_word()): each text is placed at the same offset within a word as
# the text it copies, padding the space between texts, so that its words
# are those of the text above, gathered by one index per word; the bytes of
# the chain below and the NUL are then written over the rest. readBin()
# and writeBin() turn a raw vector into words and back as plain copies.

# The nodes on the way up from the distinct rows `rows` of the taxonomy
# `tx`: `node` (rows, sorted by depth, the root first), `up` (the index in
# `node` of each one's parent, 0 for the root), `depth`, and `at`, the
# index in `node` of each row of the taxonomy (0 for rows not among them).
text_nodes <- function(tx, rows) {
  parent_row <- tx$parent_row
  depth <- tx$depth
  seen <- logical(length(parent_row))
  seen[rows] <- TRUE
  found <- list(rows)
  step <- rows
  while (length(step)) {
    up <- parent_row[step]
    up <- up[!seen[up]]
    up <- up[!duplicated(up)]
    seen[up] <- TRUE
    found[[length(found) + 1L]] <- up
    step <- up
  }
  node <- unlist(found, use.names = FALSE)
  node <- node[order(depth[node], method = "radix")]
  at <- integer(length(parent_row))
  at[node] <- seq_along(node)
  up <- at[parent_row[node]]
  up[up == seq_along(node)] <- 0L
  list(node = node, up = up, depth = depth[node], at = at)
}

# The decimal text of whole numbers `v` (integers, no NA) as bytes, one
# number after another (`bytes`), and the number of bytes of each (`len`):
# the digits written from the last, one round per digit, over the numbers
# that have more.
digit_bytes <- function(v) {
  a <- abs(v)
  digits <- findInterval(a, 10^(1:9)) + 1L
  minus <- v < 0L
  len <- digits + minus
  end <- cumsum(len)
  out <- raw(sum(len))
  at <- end
  while (length(a)) {
    out[at] <- as.raw(48L + a %% 10L)
    a <- a %/% 10L
    more <- a > 0L
    a <- a[more]
    at <- at[more] - 1L
  }
  neg <- which(minus)
  out[end[neg] - len[neg] + 1L] <- as.raw(45L)
  list(bytes = out, len = len)
}

# The 1-based positions of the NULs that end the names of the pool, as
# doubles for findInterval(); made once per name index.
pool_ends <- function(env) {
  seal_cached(env, "pool_ends", function(e) {
    as.double(grepRaw(as.raw(0L), e$pool, fixed = TRUE, all = TRUE))
  })
}

# The labels of the nodes `node` of a lineage text: `src`, a raw vector,
# and for each node the 0-based offset of its bytes there (`off`) and their
# number (`len`). Names: the scientific names in the name pool (no bytes for
# a taxon without one); otherwise the tax ids' digits.
text_labels <- function(x, tx, node, as_names) {
  if (!as_names) {
    d <- digit_bytes(tx$tax_id[node])
    return(list(src = d$bytes, off = cumsum(d$len) - d$len, len = d$len))
  }
  env <- index_open(x, "x", sys.call(-1))
  ids <- tx$tax_id[node]
  sci <- index_sci_table(env)
  off <- if (is.null(sci$table)) {
    sci$offsets[match(ids, sci$ids)]
  } else {
    sci$table[ids_within(ids, length(sci$table))]
  }
  len <- integer(length(node))
  named <- which(!is.na(off))
  # findInterval() walks on from one answer to the next: in order, it
  # costs a pass rather than a binary search each. The pool ends in NUL and
  # every offset lies inside it, so a NUL follows each.
  named <- named[order(off[named], method = "radix")]
  ends <- pool_ends(env)
  o <- off[named]
  len[named] <- as.integer(ends[findInterval(o, ends) + 1L] - o - 1)
  off[is.na(off)] <- 0L
  list(src = env$pool, off = off, len = len)
}

# What a lineage text is made of, for the nodes of `nodes` (text_nodes()):
# the labels (text_labels(): `src`, `off`, `len`), the number of bytes of
# the separator `sep` before each node's label (`lead`: none at the top,
# nor below a root that is left out), and the length of each node's whole
# text (`size`, as doubles), and the length of each node's label whatever
# `root` (`label_len`), which the name of a line takes.
text_parts <- function(x, tx, nodes, as_names, sep, root) {
  lab <- text_labels(x, tx, nodes$node, as_names)
  label_len <- lab$len
  up <- nodes$up
  top <- which(up == 0L)
  lead <- rep.int(length(sep), length(up))
  lead[top] <- 0L
  if (!root) {
    lab$len[top] <- 0L
    lead[up %in% top] <- 0L
  }
  size <- as.double(lead + lab$len)
  runs <- group_runs(nodes$depth)
  for (r in seq_along(runs$starts)[-1L]) {
    i <- runs$starts[r]:runs$ends[r]
    size[i] <- size[i] + size[up[i]]
  }
  if (length(size) && max(size) >= .Machine$integer.max - 8) {
    abort("a lineage would be longer than the longest string R can hold.", "input")
  }
  list(src = lab$src, off = lab$off, len = lab$len, lead = lead, size = size, sep = sep,
    label_len = label_len)
}

# The shape of the texts of the nodes `qs` (indices into `nodes`) and of
# the nodes above them, which no labels change: `sc`, those nodes (indices
# into `nodes`, by depth), and, in the order in which their bytes are
# written (`order`, into `sc`), the round of each (`round`), the kept node
# that ends its chain (`foot`) and whether it is one (`kept`); by node of
# `sc`, for each kept node the kept node above it (`above`, 0 for none) and
# where its chain begins in that order and how many nodes it has (`first`,
# `count`), and `query`, which nodes were asked for.
text_shape <- function(nodes, qs) {
  all_up <- nodes$up
  mark <- climb_marks(all_up, qs)
  sc <- which(mark)
  loc <- cumsum(mark)
  nc <- length(sc)
  up <- all_up[sc]
  up[up > 0L] <- loc[up[up > 0L]]
  query <- logical(nc)
  query[loc[qs]] <- TRUE
  kept <- query | tabulate(up, nc) >= 2L
  # Top down: the nearest kept node at or above each node, and the number
  # of kept nodes there, which is the round of a kept node.
  runs <- group_runs(nodes$depth[sc])
  near <- ifelse(kept, seq_len(nc), 0L)
  count <- as.integer(kept)
  for (r in seq_along(runs$starts)[-1L]) {
    i <- runs$starts[r]:runs$ends[r]
    p <- up[i]
    near[i] <- ifelse(kept[i], i, near[p])
    count[i] <- count[i] + count[p]
  }
  # Bottom up: the kept node at the foot of each node's chain, through the
  # one child of each node that is not kept.
  child <- integer(nc)
  below <- which(up > 0L)
  child[up[below]] <- below
  foot <- seq_len(nc)
  for (r in rev(seq_along(runs$starts))) {
    i <- runs$starts[r]:runs$ends[r]
    i <- i[!kept[i]]
    foot[i] <- foot[child[i]]
  }
  round <- count + !kept
  o <- order(round, foot, sc, method = "radix")
  above <- integer(nc)
  k <- which(kept & up > 0L)
  above[k] <- near[up[k]]
  foot <- foot[o]
  first <- integer(nc)
  first[rev(foot)] <- rev(seq_len(nc))
  list(sc = sc, order = o, round = round[o], kept = kept[o], above = above, query = query,
    foot = foot, first = first, count = tabulate(foot, nc))
}

# The nodes of the chains below the kept nodes `w` (by node of `sc`) of a
# shape, top down: each one's node (`node`, into the nodes of the parts),
# which of `w` it belongs to (`of`), and the 0-based offset of its
# separator from the start of that chain (`within`).
chain_runs <- function(shape, parts, w) {
  count <- shape$count[w]
  of <- rep.int(seq_along(w), count)
  first_run <- cumsum(count) - count
  k <- seq_along(of) - first_run[of]
  node <- shape$sc[shape$order[shape$first[w][of] + k - 1L]]
  len <- parts$lead[node] + parts$len[node]
  before <- cumsum(len) - len
  list(node = node, of = of, within = before - before[first_run + 1L][of])
}

# Where the separators and labels of the chain nodes `below` (chain_runs())
# go, written from the 0-based offsets `at` of their chains: `sep_at`, the
# 0-based offset of each separator, and `labels`, the byte runs of the
# labels in `parts$src` (byte_runs()). The caller writes them into its own
# buffer: a buffer handed to a function that writes into it is copied
# whole first.
chain_index <- function(parts, below, at) {
  to <- at[below$of] + below$within
  lead <- parts$lead[below$node]
  list(sep_at = to[lead > 0L],
    labels = byte_runs(to + lead, parts$off[below$node], parts$len[below$node]))
}

# The texts of the kept nodes of a shape, round by round: each copies, as
# words, the text of the kept node above it from the round before, then the
# separators and labels of its chain and a NUL over the rest. With
# `strings`, the strings of the nodes asked for, in the order of
# `which(shape$query)`. Otherwise only the kept nodes above others are
# written, which the lines of a file copy from: `bytes`, the rounds one
# after another, and `at`, the 0-based offset of each one's text there (by
# node of `sc`, NA for the others).
text_rounds <- function(shape, parts, strings = TRUE) {
  nc <- length(shape$sc)
  size <- as.integer(parts$size[shape$sc])
  kept <- shape$order[shape$kept]
  round <- shape$round[shape$kept]
  is_above <- logical(nc)
  is_above[shape$above] <- TRUE
  if (!strings) {
    round <- round[is_above[kept]]
    kept <- kept[is_above[kept]]
  }
  word <- text_word()
  bytes <- word$bytes
  tstart <- integer(nc)
  at_all <- rep.int(NA_integer_, nc)
  prev <- vector(word$what, 0L)
  # The buffer of the kept nodes `w` of one round, and where each one's
  # text lies in it (`at`, 0-based).
  write_round <- function(w) {
    k <- length(w)
    if (!k) return(list(buf = raw(0), at = integer(0), words = integer(0)))
    above <- shape$above[w]
    has <- above > 0L
    lp <- s <- integer(k)
    lp[has] <- size[above[has]]
    s[has] <- tstart[above[has]]
    align <- s %% bytes
    words <- (align + size[w] + bytes) %/% bytes
    total <- sum(as.double(words))
    if (bytes * total >= .Machine$integer.max) {
      abort(paste0("the lineages of one chunk would take more bytes than a raw vector ",
        "that R indexes by integers."), "input")
    }
    total <- as.integer(total)
    first_word <- cumsum(words) - words
    at <- bytes * first_word + align
    if (any(has)) {
      buf <- writeBin(prev[sequence(words, s %/% bytes + 1L)], raw())
    } else {
      buf <- raw(bytes * total)
    }
    chain <- chain_index(parts, chain_runs(shape, parts, w), at + lp)
    for (b in seq_along(parts$sep)) buf[chain$sep_at + b] <- parts$sep[[b]]
    buf[chain$labels$to] <- parts$src[chain$labels$from]
    buf[at + size[w] + 1L] <- as.raw(0L)
    list(buf = buf, at = at, words = words)
  }
  runs <- group_runs(round)
  rounds <- length(runs$starts)
  out <- asked <- bufs <- vector("list", rounds)
  base <- 0
  for (r in seq_len(rounds)) {
    w <- kept[runs$starts[r]:runs$ends[r]]
    # The nodes that later rounds copy from come first: only their words
    # are read back for the next round.
    up <- is_above[w]
    w <- c(w[up], w[!up])
    n_up <- sum(up)
    a <- write_round(w)
    if (strings) {
      q <- shape$query[w]
      out[[r]] <- native_block_strings(a$buf, a$at[q])
      asked[[r]] <- w[q]
    } else {
      bufs[[r]] <- a$buf
      at_all[w] <- a$at + base
      base <- base + length(a$buf)
    }
    tstart[w[seq_len(n_up)]] <- a$at[seq_len(n_up)]
    prev <- readBin(a$buf, word$what, sum(a$words[seq_len(n_up)]))
  }
  if (!strings) {
    bytes <- unlist(bufs, use.names = FALSE)
    return(list(bytes = if (is.null(bytes)) raw(0) else bytes, at = at_all))
  }
  # Back in the order of the nodes asked for.
  unlist(out, use.names = FALSE)[order(unlist(asked, use.names = FALSE), method = "radix")]
}

# The words in which texts are copied, of at most `bytes` bytes: complex
# numbers (16 bytes) or doubles (8) where a gather of them keeps every bit,
# as it does wherever doubles are moved without arithmetic (an x87 unit
# would quiet a signalling NaN); otherwise integers (4), which always keep
# them. Found once a session.
text_words <- new.env(parent = emptyenv())
text_word <- function(bytes = 16L) {
  if (is.null(text_words$kept)) {
    b <- as.raw(c(1, 0, 0, 0, 0, 0, 0xf4, 0x7f, 0, 1, 0, 0, 0, 0, 0xf0, 0xff))
    b <- c(b, rev(b))
    keeps <- function(what, n, swap) {
      identical(writeBin(readBin(b, what, n)[n:1], raw()), b[swap])
    }
    text_words$kept <- c(complex = keeps("complex", 2L, c(17:32, 1:16)),
      double = keeps("double", 4L, c(25:32, 17:24, 9:16, 1:8)))
  }
  kept <- text_words$kept
  if (bytes >= 16L && kept[["complex"]]) return(list(what = "complex", bytes = 16L))
  if (bytes >= 8L && kept[["double"]]) return(list(what = "double", bytes = 8L))
  list(what = "integer", bytes = 4L)
}

taxon_lineage_text <- function(x, tax_ids, sep = ";", as_names = has_names(x), root = TRUE) {
  call <- sys.call()
  q <- tree_query(x, tax_ids, call)
  a <- lineage_text_args(x, sep, as_names, root, call)
  lineage_text_rows(x, q$tx, q$rows, a$sep, a$as_names, a$root)
}

# The checked switches of a lineage text, the separator as UTF-8 bytes.
lineage_text_args <- function(x, sep, as_names, root, call) {
  sep <- check_string(sep, "sep", call)
  as_names <- check_flag(as_names, "as_names", call)
  if (as_names && !has_names(x)) {
    stop_arg("as_names", paste0("is TRUE, but `x` holds no names: give a taxdump read with ",
      "its names.dmp (read_taxdump())."), call)
  }
  list(sep = charToRaw(enc2utf8(sep)), as_names = as_names,
    root = check_flag(root, "root", call))
}

# The lineage texts of the taxonomy rows `rows` (NA for none), made in
# chunks of the distinct rows in tree order, each of at most about `budget`
# bytes of text.
lineage_text_rows <- function(x, tx, rows, sep, as_names, root, budget = 2^24) {
  out <- rep.int(NA_character_, length(rows))
  known <- which(!is.na(rows))
  if (!length(known)) return(out)
  u <- first_of(rows[known])
  distinct <- rows[known][u$first]
  nodes <- text_nodes(tx, distinct)
  parts <- text_parts(x, tx, nodes, as_names, sep, root)
  qs <- nodes$at[distinct]
  o <- order(tx$position[distinct], method = "radix")
  ends <- chunk_ends(parts$size[qs[o]] + 1, length(o), budget)
  text <- character(length(distinct))
  from <- 1L
  for (end in ends) {
    i <- o[from:end]
    # text_rounds() answers in the order of the nodes, which is that of qs.
    i <- i[order(qs[i], method = "radix")]
    shape <- text_shape(nodes, qs[i])
    text[i] <- text_rounds(shape, parts)
    from <- end + 1L
  }
  out[known] <- text[u$id]
  out
}

# The last element of each chunk of consecutive elements of sizes `size`:
# a chunk starts where the sizes before an element pass a multiple of
# `bytes`, and after every `count` elements, so that a chunk holds at most
# `count` elements and `bytes` plus its last element's size.
chunk_ends <- function(size, count, bytes) {
  n <- length(size)
  if (!n) return(integer(0))
  before <- cumsum(size) - size
  key <- floor(before / bytes)
  lead <- c(TRUE, key[-1L] != key[-n])
  run_start <- cummax(ifelse(lead, seq_len(n), 0L))
  part <- (seq_len(n) - run_start) %/% count
  start <- lead | c(TRUE, part[-1L] != part[-n])
  c(which(start)[-1L] - 1L, n)
}

# The columns that write_lineages() knows, in their default order.
lineage_columns <- c("tax_id", "lineage", "lineage_tax_ids", "name", "rank")

write_lineages <- function(x, tax_ids, file, sep = ";", root = TRUE, columns = NULL,
                           header = TRUE, na = "", chunk_size = 100000L) {
  call <- sys.call()
  q <- tree_query(x, tax_ids, call)
  a <- lineage_text_args(x, sep, FALSE, root, call)
  named <- has_names(x)
  columns <- lineage_columns_arg(columns, named, call)
  header <- check_flag(header, "header", call)
  na <- check_string(na, "na", call)
  breaks <- grepl("[\t\n\r]", c(sep = sep, na = na), useBytes = TRUE)
  if (any(breaks)) {
    stop_arg(c("sep", "na")[breaks][1L],
      "must not hold a tab or a line end: they part the fields and lines.", call)
  }
  chunk_size <- check_integerish(chunk_size, "chunk_size", len = 1L, min = 1L, call = call)
  out <- lineage_output(file, call)
  on.exit(if (out$close) close(out$con))
  if (header) lines_put(out, charToRaw(paste0(paste(columns, collapse = "\t"), "\n")))
  lineage_lines(x, q, columns, a$sep, a$root, charToRaw(enc2utf8(na)), chunk_size, out)
  invisible(file)
}

# Writes the bytes `b` to the output `out` (lineage_output()).
lines_put <- function(out, b) {
  if (out$text) return(cat(rawToChar(b), file = out$con, sep = ""))
  writeBin(b, out$con)
}

# The bytes of the lines of a chunk (lineage_chunk()): its first `n` bytes.
# readBin() of raw from a raw vector is a plain copy; an index of each byte
# would cost many times more, and a buffer without padding is taken as it is.
lines_bytes <- function(lines) {
  b <- lines$bytes
  if (length(b) > lines$n) readBin(b, raw(), lines$n) else b
}

# The columns asked for: NULL for all that `x` can give.
lineage_columns_arg <- function(columns, named, call) {
  need_names <- c("lineage", "name")
  if (is.null(columns)) {
    return(if (named) lineage_columns else setdiff(lineage_columns, need_names))
  }
  columns <- check_character(columns, "columns", na_ok = FALSE, call = call)
  bad <- setdiff(columns, lineage_columns)
  if (!length(columns) || length(bad) || anyDuplicated(columns)) {
    stop_arg("columns", paste0("must name some of ",
      paste0('"', lineage_columns, '"', collapse = ", "), ", each once",
      if (length(bad)) paste0(", not \"", bad[1L], "\""), "."), call)
  }
  if (!named && any(columns %in% need_names)) {
    stop_arg("columns", paste0("asks for names (\"lineage\", \"name\"), but `x` holds ",
      "none: give a taxdump read with its names.dmp, or leave them out."), call)
  }
  columns
}

# Where the lines go: `con`, whether to close it at the end (`close`: a
# path, or a connection that was not open), whether it takes text rather
# than bytes (`text`), and the file's path where it is one (`path`). An
# environment, so that a writer that closes the connection early can say so.
lineage_output <- function(file, call) {
  output <- function(con, close, text = FALSE, path = NULL) {
    list2env(list(con = con, close = close, text = text, path = path))
  }
  if (inherits(file, "connection")) {
    if (isOpen(file)) {
      info <- summary(file)
      if (!identical(info[["can write"]], "yes")) {
        stop_arg("file", "is a connection that is not open for writing.", call)
      }
      return(output(file, FALSE, identical(info$text, "text")))
    }
    open(file, "wb")
    return(output(file, TRUE))
  }
  if (!is.character(file) || length(file) != 1L || is.na(file) || !nzchar(file)) {
    stop_arg("file", paste0("must be a file path or a connection, not ", describe(file), "."),
      call)
  }
  path <- path.expand(file)
  if (dir.exists(path)) stop_arg("file", paste0("names a directory: '", file, "'."), call)
  con <- tryCatch(file(path, "wb"), error = function(e) NULL, warning = function(w) NULL)
  if (is.null(con)) stop_arg("file", paste0("cannot be opened for writing: '", file, "'."), call)
  output(con, TRUE, path = path)
}

# The lines of the tax ids of `q` (tree_query()), in chunks of at most
# `chunk_size` tax ids and about `budget` bytes, written to the output `out`
# (lineage_output()): by forked children where the lines take at least
# `fork_bytes` (lines_forked()), otherwise chunk after chunk.
lineage_lines <- function(x, q, columns, sep, root, na, chunk_size, out, budget = 2^24,
                          fork_bytes = lines_fork_bytes) {
  tx <- q$tx
  rows <- q$rows
  m <- length(rows)
  if (!m) return(invisible())
  known <- rows[!is.na(rows)]
  distinct <- known[!duplicated(known)]
  nodes <- text_nodes(tx, distinct)
  want_names <- any(c("lineage", "name") %in% columns)
  want_ids <- "lineage_tax_ids" %in% columns
  by_name <- if (want_names) text_parts(x, tx, nodes, TRUE, sep, root)
  by_id <- if (want_ids) text_parts(x, tx, nodes, FALSE, sep, root)
  at <- nodes$at[rows]
  # What each line may take, for the chunks: its texts and some room for
  # the tax id, name and rank.
  size <- rep.int(64, m)
  if (want_names) size[!is.na(at)] <- size[!is.na(at)] + 2 * by_name$size[at[!is.na(at)]]
  if (want_ids) size[!is.na(at)] <- size[!is.na(at)] + by_id$size[at[!is.na(at)]]
  cores <- if (sum(size) >= fork_bytes && !out$text) lines_cores(sum(size)) else 1L
  # Children take chunks of a quarter of the budget: each one's garbage is
  # then freed by a cheap collection after it (lines_forked()), where the
  # larger chunks of one process save time.
  ends <- chunk_ends(size, chunk_size, if (cores > 1L) budget / 4 else budget)
  starts <- c(1L, ends[-length(ends)] + 1L)
  chunk <- function(k) {
    i <- starts[k]:ends[k]
    lines_bytes(lineage_chunk(tx, nodes, by_name, by_id, q$ids[i], rows[i], at[i], columns,
      na))
  }
  cores <- min(cores, length(ends))
  if (cores > 1L) {
    groups <- lines_groups(cumsum(size)[ends], cores)
    return(lines_forked(chunk, groups, out))
  }
  for (k in seq_along(ends)) lines_put(out, chunk(k))
  invisible()
}

# The bytes of lines from which forked children write them: below, the
# forks and the joins cost more than they save.
lines_fork_bytes <- 2^25

# How many children may make the chunks of a file of at most `bytes`
# bytes: one where R cannot fork, or where the temporary folder, which
# holds the children's files, has no room for them.
lines_cores <- function(bytes) {
  if (.Platform$OS.type != "unix") return(1L)
  cores <- fork_cores()
  if (cores > 1L && free_space() < bytes) 1L else cores
}

# The chunks of each of `cores` children, as runs of consecutive chunks of
# about the same bytes, from the bytes of the lines up to the end of each
# chunk (`upto`).
lines_groups <- function(upto, cores) {
  share <- upto[length(upto)] / cores
  # The child of a chunk is where the middle of its bytes falls.
  middle <- (c(0, upto[-length(upto)]) + upto) / 2
  child <- pmin.int(cores, floor(middle / share) + 1L)
  unname(split(seq_along(upto), child))
}

# The chunks of `groups` written by forked children, each run into a file
# of its own in the temporary folder, then those files joined in order to
# the output `out`. The children read what the parent made before the fork
# and send back only the number of bytes they wrote. A run whose child
# fails, or whose file holds other than those bytes, is made again here,
# where its error, if it has one, is raised.
lines_forked <- function(chunk, groups, out) {
  files <- vapply(seq_along(groups), function(g) tempfile("morvane-lines-"), "")
  on.exit(remove_made(files[file.exists(files)]))
  write_run <- function(g) {
    con <- file(files[g], "wb")
    on.exit(close(con))
    n <- 0
    for (k in groups[[g]]) {
      b <- chunk(k)
      writeBin(b, con)
      n <- n + length(b)
      # A forked child starts with the parent's trigger of collections, so
      # that the garbage of its chunks would pile up in fresh pages of its
      # own until it reached the parent's headroom (hundreds of MB in each
      # child). A collection of the young objects, which a chunk's garbage
      # is, frees it at little cost.
      gc(full = FALSE)
    }
    n
  }
  wrote <- function(g, n) is.numeric(n) && length(n) == 1L && identical(file.size(files[g]), n)
  # A child's failure is handled below: the warning that mclapply() gives
  # for it (the only one it can give: the children's own are lost) is not
  # the user's.
  done <- suppressWarnings(fork_lapply(seq_along(groups), write_run))
  for (g in seq_along(groups)) {
    if (!wrote(g, done[[g]])) done[[g]] <- write_run(g)
    if (!wrote(g, done[[g]])) {
      abort(paste0("could not write the lines to the temporary folder ", tempdir(),
        " (is it full?)."), "input")
    }
  }
  lines_join(files, sum(unlist(done)), out)
}

# Appends the files `files`, of `bytes` bytes in all, to the output `out`:
# a file by file.append(), which copies in native code, once its connection
# is closed; a connection in pieces of `piece` bytes, small enough that R
# reuses their memory (fresh pages for larger ones cost more than the copy).
lines_join <- function(files, bytes, out, piece = 2^20) {
  if (!is.null(out$path)) {
    close(out$con)
    out$close <- FALSE
    start <- file.size(out$path)
    if (!all(file.append(out$path, files)) ||
      !identical(file.size(out$path), start + bytes)) {
      abort(paste0("could not write the lines to '", out$path, "' (is its disk full?)."),
        "input")
    }
    return(invisible())
  }
  for (f in files) {
    con <- file(f, "rb")
    repeat {
      b <- readBin(con, raw(), piece)
      if (!length(b)) break
      writeBin(b, out$con)
    }
    close(con)
  }
  invisible()
}

# The lines of one chunk: the given tax ids `ids`, their rows `rows` and
# their nodes `at` (NA for none). A raw vector that holds the lines in its
# first `n` bytes (the rest pads its last word), and `n`.
#
# The lineages fill most of a line, so each is copied as words, like the
# texts of the rounds: the text of the kept node above its taxon, from
# one of its copies shifted by 0 to 7 bytes, the one whose bytes fall at
# the line's offsets within a word. The rest of each line (the chain below
# that node, the tax id, name and rank, and the bytes of the first and last
# words of each copy, which the words of the fields beside them may cover)
# is then written byte by byte, and the tabs and line ends.
lineage_chunk <- function(tx, nodes, by_name, by_id, ids, rows, at, columns, na) {
  found <- which(!is.na(at))
  shape <- text_shape(nodes, sort(unique(at[found])))
  q <- match(at[found], shape$sc)
  word <- text_word(8L)
  f <- text_line_fields(tx, shape, q, found, by_name, by_id, ids, rows, columns, na)
  # Where each field starts (0-based), line after line, a tab or line end
  # after each.
  k <- length(columns)
  len <- f$len
  line_len <- colSums(len) + k
  n <- sum(line_len)
  start <- matrix(0L, k, length(ids))
  pos <- as.integer(cumsum(line_len) - line_len)
  for (j in seq_len(k)) {
    start[j, ] <- pos
    pos <- pos + len[j, ] + 1L
  }
  r <- lineage_runs(f, start, columns, shape, q, word$bytes)
  out <- lineage_words(r$copies, n, word)
  ends <- start + len
  out[ends[-k, ] + 1L] <- as.raw(9L)
  out[ends[k, ] + 1L] <- as.raw(10L)
  for (o in r$seps) for (b in seq_along(o$sep)) out[o$to + b] <- o$sep[[b]]
  for (piece in names(r$runs)) {
    run <- r$runs[[piece]]
    get <- function(i) unlist(lapply(run, `[[`, i), use.names = FALSE)
    b <- byte_runs(get(1L), get(2L), get(3L))
    out[b$to] <- f$pieces[[piece]][b$from]
  }
  list(bytes = out, n = n)
}

# The fields of the lines of a chunk, `columns` of them for each of the m
# tax ids `ids` (rows `rows`; `found`, those with a node, the node `q` of
# each in the shape): the bytes they come from (`pieces`, by name), the
# length of each field (`len`, a matrix of a column per line), and for each
# column how to fill it (`fill`): the lines, the piece, the 0-based offsets
# in it and the lengths; for a lineage, the offset `s` in its kept texts and
# the length `lp` of the text above each taxon, and its parts.
text_line_fields <- function(tx, shape, q, found, by_name, by_id, ids, rows, columns, na) {
  m <- length(ids)
  pieces <- list(na = na)
  len <- matrix(length(na), length(columns), m, dimnames = list(columns, NULL))
  fill <- list()
  node <- shape$sc[q]
  if ("tax_id" %in% columns) {
    given <- which(!is.na(ids))
    d <- digit_bytes(ids[given])
    pieces$id <- d$bytes
    len["tax_id", given] <- d$len
    fill$tax_id <- list(lines = given, piece = "id", off = cumsum(d$len) - d$len, len = d$len)
  }
  for (col in intersect(columns, c("lineage", "lineage_tax_ids"))) {
    parts <- if (col == "lineage") by_name else by_id
    built <- text_rounds(shape, parts, strings = FALSE)
    above <- shape$above[q]
    lp <- s <- integer(length(q))
    has <- above > 0L
    lp[has] <- as.integer(parts$size[shape$sc[above[has]]])
    s[has] <- built$at[above[has]]
    len[col, found] <- as.integer(parts$size[node])
    pieces[[paste0(col, "_texts")]] <- built$bytes
    pieces[[paste0(col, "_labels")]] <- parts$src
    fill[[col]] <- list(lines = found, text = paste0(col, "_texts"),
      labels = paste0(col, "_labels"), s = s, lp = lp, parts = parts)
  }
  if ("name" %in% columns) {
    label_len <- by_name$label_len[node]
    len["name", found] <- label_len
    pieces$names <- by_name$src
    fill$name <- list(lines = found, piece = "names", off = by_name$off[node], len = label_len)
  }
  if ("rank" %in% columns) {
    rank <- enc2utf8(tx$rank[rows[found]])
    u <- unique(rank)
    u_len <- nchar(u, "bytes")
    r <- match(rank, u)
    pieces$rank <- charToRaw(paste(u, collapse = ""))
    len["rank", found] <- u_len[r]
    fill$rank <- list(lines = found, piece = "rank", off = (cumsum(u_len) - u_len)[r],
      len = u_len[r])
  }
  list(pieces = pieces, len = len, fill = fill)
}

# How the fields `f` (text_line_fields()) starting at `start` are written:
# the runs of bytes of each piece (`runs`, by piece: 0-based offsets in the
# lines and in the piece, and lengths), the lineages above each taxon
# copied as words of `nb` bytes (`copies`, for lineage_words()), and the
# separators of the chains below (`seps`).
lineage_runs <- function(f, start, columns, shape, q, nb) {
  runs <- list()
  copies <- list()
  seps <- list()
  add <- function(piece, to, from, l) {
    runs[[piece]] <<- c(runs[[piece]], list(list(as.integer(to), as.integer(from),
      as.integer(l))))
  }
  m <- ncol(start)
  for (j in seq_along(columns)) {
    fj <- f$fill[[columns[j]]]
    missing <- rep.int(TRUE, m)
    missing[fj$lines] <- FALSE
    none <- which(missing)
    if (length(none)) add("na", start[j, none], integer(length(none)), f$len[j, none])
    d <- start[j, fj$lines]
    if (is.null(fj$text)) {
      add(fj$piece, d, fj$off, fj$len)
      next
    }
    # The text above: whole words where it is long, bytes otherwise.
    wide <- fj$lp >= 2L * nb
    e <- d + fj$lp
    add(fj$text, d[!wide], fj$s[!wide], fj$lp[!wide])
    if (any(wide)) {
      copies[[fj$text]] <- list(text = f$pieces[[fj$text]], d = d[wide], s = fj$s[wide],
        lp = fj$lp[wide])
    }
    # The chain below: the separator and label of each of its nodes.
    below <- chain_runs(shape, fj$parts, q)
    to <- e[below$of] + below$within
    lead <- fj$parts$lead[below$node]
    seps[[length(seps) + 1L]] <- list(sep = fj$parts$sep, to = to[lead > 0L])
    add(fj$labels, to + lead, fj$parts$off[below$node], fj$parts$len[below$node])
  }
  # Where two copies end and begin within one word, the later one's words
  # cover the earlier one's last bytes or the other way round: those
  # bytes are written again. Every other byte of the words of a copy
  # outside it is a byte of a field beside it, written after the words.
  if (length(copies)) {
    get <- function(x) unlist(lapply(copies, `[[`, x), use.names = FALSE)
    d <- get("d")
    o <- order(d, method = "radix")
    d <- d[o]
    e <- d + get("lp")[o]
    from <- get("s")[o]
    piece <- rep.int(seq_along(copies), lengths(lapply(copies, `[[`, "d")))[o]
    nx <- length(d)
    clash <- (e[-nx] - 1L) %/% nb == d[-1L] %/% nb
    for (i in seq_along(copies)) {
      a <- which(clash & piece[-nx] == i)
      tail <- e[a] %% nb
      add(names(copies)[i], e[a] - tail, from[a] + (e[a] - d[a]) - tail, tail)
      b <- which(clash & piece[-1L] == i) + 1L
      add(names(copies)[i], d[b], from[b], nb - d[b] %% nb)
    }
  }
  list(runs = runs, copies = copies, seps = seps)
}

# A raw vector of `n` bytes or a few more, with the texts of `copies` in
# place, a word at a time: each copy is a text buffer `text` and, per
# line, the 0-based offsets `d` in the output and `s` in the buffer and the
# number of bytes `lp`. The buffer is shifted by 0 to 7 bytes (0 to 3 for
# integer words), and each line takes the words of the shift that puts its
# bytes where they go within a word. The first and last words of each copy
# may hold bytes of its neighbours: the caller writes them again.
lineage_words <- function(copies, n, word) {
  nb <- word$bytes
  out <- vector(word$what, (n + nb - 1) %/% nb)
  if (!length(copies)) return(writeBin(out, raw()))
  sources <- list()
  src_base <- 0
  from <- to <- count <- list()
  for (i in seq_along(copies)) {
    cp <- copies[[i]]
    size <- length(cp$text)
    per <- (size + 2 * nb - 1) %/% nb
    # The copy shifted by `shift` bytes is the words read from `nb - shift`
    # bytes into the text after a word of padding: a connection reads them
    # as plain copies, where building each shifted copy would copy bytes
    # one at a time.
    con <- rawConnection(c(raw(nb), cp$text, raw(3L * nb)))
    for (shift in seq_len(nb) - 1L) {
      seek(con, nb - shift)
      sources[[length(sources) + 1L]] <- readBin(con, word$what, per)
    }
    close(con)
    shift <- (cp$d - cp$s) %% nb
    first <- cp$d %/% nb
    to[[i]] <- first + 1
    from[[i]] <- src_base + shift * per + (cp$s + shift) %/% nb + 1
    count[[i]] <- (cp$d + cp$lp - 1) %/% nb - first + 1
    src_base <- src_base + nb * per
  }
  src <- unlist(sources, use.names = FALSE)
  to <- unlist(to, use.names = FALSE)
  from <- unlist(from, use.names = FALSE)
  count <- as.integer(unlist(count, use.names = FALSE))
  ends <- slice_ends(length(count), 2^15)
  lo <- 1L
  for (e in ends) {
    i <- lo:e
    out[sequence(count[i], as.integer(to[i]))] <- src[sequence(count[i], as.integer(from[i]))]
    lo <- e + 1L
  }
  writeBin(out, raw())
}

# The bytes of runs of `len` bytes each, from the 0-based offsets `from` of
# a source to the 0-based offsets `to` of a buffer, as the 1-based index of
# each byte in the buffer (`to`) and in the source (`from`). The caller
# copies them (`out[r$to] <- src[r$from]`) in its own frame, where the
# buffer is written in place.
byte_runs <- function(to, from, len) {
  len <- as.integer(len)
  list(to = sequence(len, as.integer(to) + 1L), from = sequence(len, as.integer(from) + 1L))
}

# The last of each slice of `per` of n elements.
slice_ends <- function(n, per) {
  if (n <= per) return(n[n > 0L])
  unique(c(seq.int(per, n, by = per), n))
}

# Writing a taxdump out as NCBI dump files: nodes.dmp, names.dmp,
# merged.dmp and delnodes.dmp in NCBI's layout, for the tools that read
# only that (Kraken2, Centrifuge, BLAST), and for subsets of a taxdump.
#
# Each table is made as bytes, not strings: a line is a run of pieces
# (numbers, text from a pool of bytes such as the name index's, text of a
# few distinct values such as ranks, the separators), and each piece is
# written into one raw vector for a chunk of lines at once, by position, so
# that no string is made per line (making millions of strings is what costs
# in R). Each file is written beside its final name and replaces it only
# once complete.
#
# The taxonomy keeps only the first three fields of nodes.dmp; the other ten
# get NCBI's values for a taxon that states none: no EMBL code, division 8
# (unassigned), the standard genetic code 1, mitochondrial code 0, flags
# that say each is inherited from the parent (but at the root), not hidden,
# no comment. The name index keeps each name's text and whether it is a
# scientific name, not its unique name nor its other classes: other names
# are written as synonyms, unique names empty.

# The most lines of a chunk, so that a chunk's bytes and their positions
# stay a few hundred MB; the lines are otherwise shared evenly among the
# children (dmp_write_jobs()), so that all finish together. Below
# dmp_chunk_min lines in all, one process writes them. The chunks are even
# and need nothing of one another, so more children than fork_workers pay.
dmp_chunk_rows <- 1048576L
dmp_chunk_min <- 65536L
dmp_write_workers <- 16L

write_taxdump <- function(x, dir, tax_ids = NULL, archive = FALSE, overwrite = FALSE) {
  call <- sys.call()
  tx <- as_taxonomy(x, "x", call)
  dir <- check_string(dir, "dir", call)
  if (!nzchar(dir)) stop_arg("dir", "must not be empty.", call)
  archive <- check_flag(archive, "archive", call)
  overwrite <- check_flag(overwrite, "overwrite", call)
  part <- dump_tables(x, tx, tax_ids, call)
  full <- path.expand(dir)
  if (file.exists(full) && !dir.exists(full)) {
    stop_arg("dir", paste0("names a file, not a folder: '", dir, "'."), call)
  }
  members <- c(taxdump_members, if (archive) "taxdump.tar.gz")
  if (!part$named) members <- setdiff(members, "names.dmp")
  there <- file.path(full, members)
  link <- Sys.readlink(there)
  taken <- file.exists(there) | (!is.na(link) & nzchar(link))
  if (!overwrite && any(taken)) {
    stop_arg("dir", paste0("already holds ", paste(members[taken], collapse = ", "),
      ": use overwrite = TRUE to replace them."), call)
  }
  if (!dir.exists(full) && !suppressWarnings(dir.create(full, recursive = TRUE))) {
    stop_arg("dir", paste0("could not be created: '", dir, "'."), call)
  }
  dump_write_tables(full, part)
  written <- file.path(full, setdiff(members, "taxdump.tar.gz"))
  if (archive) written <- c(written, dump_archive(full, basename(written), call))
  invisible(written)
}

# The four tables of `part` (dump_tables()) into `dir`, in three turns:
# the names first (their children write the most and the longest), then
# the nodes, whose pieces the parent makes while the children of the names
# write, then merged and deleted tax ids. Names whose ends were taken from
# the starts of the next ones are written again with the ends found by
# scanning where a child finds the pool not so.
dump_write_tables <- function(dir, part) {
  names_of <- dump_names_of(part)
  if (dmp_write(dir, dump_table_stages(part, names_of))) return(invisible())
  scanned <- function() {
    nm <- names_of()
    nm$name <- dmp_pooled_scanned(nm$name)
    nm
  }
  if (!dmp_write(dir, dump_table_stages(part, scanned, chunked = FALSE))) {
    abort(paste0("could not write names.dmp into '", dir, "'."), "input")
  }
  invisible()
}

# A function giving the names' lines of `part` (name_id, name, name_sci),
# made once, the first time they are asked for.
dump_names_of <- function(part) {
  got <- NULL
  function() {
    if (is.null(got)) {
      got <<- if (is.function(part$index_names)) part$index_names() else
        part[c("name_id", "name", "name_sci")]
    }
    got
  }
}

# The pieces of the lines of names.dmp: tax ids, names (pooled) and whether
# each is the scientific one, between the separators. A line's bytes are
# those of its tax id and name and dmp_names_bytes (a synonym's line, a
# scientific name's), which index_chunks() counts by.
dmp_names_class <- c("synonym", "scientific name")
dmp_names_seps <- c("\t|\t", "\t|\t\t|\t", "\t|\n")
dmp_names_pieces <- function(name_id, name, name_sci) {
  class <- dmp_codes(dmp_names_class, 1L + name_sci)
  list(name_id, dmp_names_seps[[1L]], name, dmp_names_seps[[2L]], class, dmp_names_seps[[3L]])
}
dmp_names_bytes <- sum(nchar(dmp_names_seps, "bytes")) + nchar(dmp_names_class, "bytes")

# The turns of dmp_write() for the tables of `part`, each its tables' lines
# and a function of its children making their pieces (or, for the names,
# their chunks, where `chunked` and `part` can make them). nodes.dmp gets
# NCBI's values for the ten fields that a taxonomy does not keep, the flags
# of inheritance 0 at the root only.
dump_table_stages <- function(part, names_of, chunked = TRUE) {
  tab <- "\t|\t"
  nodes_table <- function(cores) {
    # Texts of two values as their codes, which cost nothing to make, where
    # strings would have to be made and told apart again.
    inherit <- dmp_codes(c("1", "0"), 1L + (part$tax_id == part$parent))
    list(nodes.dmp = list(part$tax_id, tab, part$parent, tab, part$rank,
      "\t|\t\t|\t8\t|\t", inherit, "\t|\t1\t|\t", inherit, "\t|\t0\t|\t", inherit,
      "\t|\t0\t|\t0\t|\t\t|\n"))
  }
  ids_table <- function(cores) {
    list(merged.dmp = list(part$merged_old, tab, part$merged_new, "\t|\n"),
      delnodes.dmp = list(part$deleted, "\t|\n"))
  }
  names_table <- function(cores) {
    if (chunked && is.function(part$index_chunks)) {
      chunks <- part$index_chunks(cores)
      if (!is.null(chunks)) return(chunks)
    }
    nm <- names_of()
    list(names.dmp = dmp_names_pieces(nm$name_id, nm$name, nm$name_sci))
  }
  stages <- list(list(lines = c(nodes.dmp = length(part$tax_id)), tables = nodes_table),
    list(lines = c(merged.dmp = length(part$merged_old), delnodes.dmp = length(part$deleted)),
      tables = ids_table))
  if (!part$named) return(stages)
  lines <- if (is.null(part$name_lines)) length(part$name_id) else part$name_lines
  c(list(list(lines = c(names.dmp = lines), tables = names_table)), stages)
}

# Writes the tables of `stages` into `dir`, a turn at a time: each turn's
# tables (a list of pieces by file name, made by its function `tables` of
# the turn's children) cut into chunks and given to forked children, or the
# chunks the function gives, each of which makes its pieces in the child
# (index_chunks()), the next turn's tables made
# while they write. A table's lines are the pieces in turn: integer vectors
# (written in decimal), character vectors (one value per line, or one for
# all), or pooled text (dmp_pooled()); the first piece has one value per
# line. The bytes of each chunk of lines are counted first, so that each
# chunk has its place in a temporary file of the table beside its final
# name; the children write their chunks there in place (no chunk is copied
# again to join them), and the file then replaces the one of the table's
# name (replacing a link rather than writing through it). The children are
# shared among the turns by their lines (each turn's `lines`, a count by
# table that may be an estimate). FALSE, with nothing written, where a
# child finds that names taken to lie one after the other do not
# (dmp_tiled()); TRUE otherwise.
dmp_write <- function(dir, stages) {
  lines <- unlist(lapply(stages, `[[`, "lines"))
  cores <- dmp_write_cores(sum(lines))
  share <- dmp_write_shares(vapply(stages, function(s) sum(s$lines), 0), cores)
  # Fewer cores than turns (R's checks allow two): one process writes all.
  if (sum(share) > cores) cores <- 1L
  files <- vapply(names(lines), function(name) tempfile(paste0(".", name, "-"),
    tmpdir = dir), "")
  started <- list()
  done <- NULL
  # Children started before an error are waited for, so that none writes
  # on after the files are removed.
  on.exit({
    if (is.null(done)) fork_collect(started)
    remove_made(files[file.exists(files)])
  })
  made <- stats::setNames(file.create(files), names(files))
  chunks <- list()
  for (s in seq_along(stages)) {
    children <- max(1L, share[[s]])
    given <- stages[[s]]$tables(children)
    if (inherits(given, "morvane_dmp_chunks")) {
      tables <- list()
      jobs <- dmp_pack(unclass(given), children)
    } else {
      tables <- lapply(given, dmp_merge_text)
      count <- vapply(tables, function(t) dmp_piece_count(t[[1L]]), 0)
      jobs <- dmp_write_jobs(tables, count, children)
    }
    for (job in jobs) {
      started[[length(started) + 1L]] <- dmp_start_job(files, tables, job, cores > 1L)
    }
    chunks <- c(chunks, unlist(jobs, recursive = FALSE))
  }
  done <- fork_collect(started)
  if (any(vapply(done, identical, NA, "untiled"))) return(FALSE)
  ok <- all(vapply(done, isTRUE, NA))
  chunk_name <- vapply(chunks, `[[`, "", "name")
  chunk_bytes <- vapply(chunks, `[[`, 0, "bytes")
  for (name in names(lines)) {
    whole <- made[[name]] && ok &&
      identical(file.size(files[[name]]), sum(chunk_bytes[chunk_name == name]))
    if (!whole || !file.rename(files[[name]], file.path(dir, name))) {
      abort(paste0("could not write ", name, " into '", dir, "'."), "input")
    }
  }
  TRUE
}

# The chunks of `job` of `tables` written into their `files`, in a forked
# child where `fork`: TRUE, or the first value of dmp_write_chunk() that is
# not.
dmp_start_job <- function(files, tables, job, fork) {
  fork_start(function() {
    for (chunk in job) {
      pieces <- if (is.function(chunk$make)) dmp_merge_text(chunk$make()) else
        tables[[chunk$name]]
      done <- dmp_write_chunk(files[[chunk$name]], pieces, chunk)
      if (!isTRUE(done)) return(done)
    }
    TRUE
  }, fork)
}

# The children of each turn of `lines` lines, `cores` in all: none for a
# turn of no lines, one at least for the others, the rest shared by the
# lines (largest remainders).
dmp_write_shares <- function(lines, cores) {
  share <- as.integer(lines > 0)
  left <- cores - sum(share)
  want <- pmax(0, lines / sum(lines) * cores - share)
  if (left <= 0 || !isTRUE(sum(want) > 0)) return(share)
  want <- want / sum(want) * left
  extra <- floor(want)
  rest <- order(extra - want)[seq_len(left - sum(extra))]
  extra[rest] <- extra[rest] + 1
  share + as.integer(extra)
}

# Whether the pooled pieces of `pieces` that were taken to be tiled (each
# name ending with the NUL before the next one's start, the last with the
# pool) are so over the lines `i` (a run of lines): their bytes hold a NUL
# at the end of each name and none within (and, where the piece has a
# `span`, they run over exactly those bytes of the pool). The chunks of a
# table cover its pool, so that their checks together are one of the whole
# pool.
dmp_tiled <- function(pieces, i) {
  for (p in pieces) {
    if (!inherits(p, "morvane_dmp_pooled") || !isTRUE(p$tiled) || !length(i)) next
    last <- i[length(i)]
    from <- p$from[i[1L]]
    to <- p$from[last] + p$len[last]
    if (to > length(p$pool)) return(FALSE)
    if (!is.null(p$span) && (from != p$span[1L] || to != p$span[2L])) return(FALSE)
    nul <- grepRaw(as.raw(0L), p$pool[from:to], fixed = TRUE, all = TRUE)
    if (!identical(as.double(nul), p$from[i] + p$len[i] - from + 1)) return(FALSE)
  }
  TRUE
}

# Pooled names taken to be tiled, with the end of each found instead: the
# first NUL at or after its start.
dmp_pooled_scanned <- function(p) {
  nul <- grepRaw(as.raw(0L), p$pool, fixed = TRUE, all = TRUE)
  end <- nul[findInterval(p$from - 1L, nul) + 1L]
  dmp_pooled(p$pool, p$from, end - p$from)
}

# The lines of `chunk` (dmp_write_jobs()) of the table of `pieces`, written
# in place in `file`: TRUE, FALSE where they are not the bytes counted, or
# "untiled" (dmp_tiled()).
dmp_write_chunk <- function(file, pieces, chunk) {
  i <- chunk$from:chunk$to
  if (!dmp_tiled(pieces, i)) return("untiled")
  bytes <- dmp_lines_raw(pieces, i)
  if (length(bytes) != chunk$bytes) return(FALSE)
  con <- file(file, open = "r+b")
  on.exit(close(con))
  seek(con, chunk$at, rw = "write")
  writeBin(bytes, con)
  TRUE
}

# How many children write the chunks of a dump of `lines` lines: one where
# the lines are too few to pay for forking.
dmp_write_cores <- function(lines) {
  if (lines <= dmp_chunk_min) return(1L)
  fork_cores_up_to(dmp_write_workers)
}

# The work of `cores` children: each table cut into chunks of even lines,
# as many for each table as its share of the bytes of all (a table's bytes
# estimated from its first lines; chunks within dmp_chunk_min and
# dmp_chunk_rows lines), each chunk with its lines, its bytes and
# where they start in the table's file; the chunks then dealt to at most
# `cores` jobs (dmp_pack()). Tables of no lines have none.
dmp_write_jobs <- function(tables, count, cores) {
  guess <- vapply(names(tables), function(name) {
    n <- count[[name]]
    if (n == 0) 0 else dmp_bytes(tables[[name]], seq_len(min(n, 4096))) * n / min(n, 4096)
  }, 0)
  share <- sum(guess) / cores
  chunks <- list()
  for (name in names(tables)) {
    n <- count[[name]]
    if (n == 0) next
    k <- max(1, min(round(guess[[name]] / share), floor(n / dmp_chunk_min)),
      ceiling(n / dmp_chunk_rows))
    ends <- as.integer(round(seq_len(k) * (n / k)))
    froms <- c(1L, ends[-k] + 1L)
    bytes <- vapply(seq_len(k), function(j) dmp_bytes(tables[[name]], froms[j]:ends[j]), 0)
    at <- cumsum(c(0, bytes[-k]))
    for (j in seq_len(k)) {
      chunks[[length(chunks) + 1L]] <- list(name = name, from = froms[j], to = ends[j],
        bytes = bytes[j], at = at[j])
    }
  }
  dmp_pack(chunks, cores)
}

# The chunks dealt to at most `cores` jobs, the largest first, each to the
# job with the fewest bytes so far, so that all children finish together.
dmp_pack <- function(chunks, cores) {
  chunks <- chunks[order(-vapply(chunks, `[[`, 0, "bytes"))]
  jobs <- list()
  load <- numeric(0)
  for (chunk in chunks) {
    j <- if (length(jobs) < cores) length(jobs) + 1L else which.min(load)
    jobs[[j]] <- c(if (j <= length(jobs)) jobs[[j]], list(chunk))
    load[j] <- sum(load[j], chunk$bytes, na.rm = TRUE)
  }
  jobs
}

# The bytes of the lines `i` of a table's pieces, counted without making
# them: the sum of each piece's widths.
dmp_bytes <- function(pieces, i) {
  m <- length(i)
  take <- function(v) if (length(v) == 1L) rep.int(v, m) else v[i]
  sum(vapply(pieces, function(p) {
    if (inherits(p, "morvane_dmp_constant")) return(as.double(length(p$bytes)) * m)
    if (inherits(p, "morvane_dmp_pooled")) return(dmp_int_sum(take(p$len)))
    if (inherits(p, "morvane_dmp_few")) {
      return(sum(as.double(tabulate(take(p$code), length(p$values))) * lengths(p$values)))
    }
    dmp_decimal_bytes(take(p))
  }, 0))
}

# The sum of the integers `v` as a double, without a double copy of them
# where their integer sum does not overflow.
dmp_int_sum <- function(v) {
  s <- suppressWarnings(sum(v))
  if (is.na(s)) sum(as.double(v)) else as.double(s)
}

# The bytes of the integers `v` in decimal, as the sum of decimal_width():
# one digit each and one for each power of ten at or below it, counted by
# findInterval() without the widths themselves, and the signs of the
# negative ones.
dmp_decimal_bytes <- function(v) {
  if (!length(v)) return(0)
  neg <- if (isTRUE(min(v) < 0L)) sum(v < 0L) else 0
  a <- if (neg) abs(v) else v
  as.double(length(v)) + dmp_int_sum(findInterval(a, decimal_powers)) + neg
}

# Text of few values as the values and each line's code (one code for all
# lines, or one per line).
dmp_codes <- function(values, code) {
  structure(list(values = values, code = code), class = "morvane_dmp_codes")
}

# Text pieces as pooled bytes: the distinct values' UTF-8 bytes one after
# the other (`pool`), and for each line the start (`from`, 1-based) and
# length (`len`) of its value. Pooled text made elsewhere (the name index's
# pool) comes with its own starts and lengths.
dmp_pooled <- function(pool, from, len) {
  structure(list(pool = pool, from = from, len = len), class = "morvane_dmp_pooled")
}

# The pieces with each run of character pieces of few values made one: the
# distinct combinations of their values numbered (a separator, a rank and
# the constant fields after it are one of a few dozen texts), each
# combination pasted once, then pooled; a text that is the same on every
# line stays bytes of its own.
dmp_merge_text <- function(pieces) {
  out <- list()
  run <- list()
  flush <- function() {
    if (length(run)) out[[length(out) + 1L]] <<- dmp_text_run(run)
    run <<- list()
  }
  for (p in pieces) {
    if (is.character(p)) {
      # One unique() and match() per piece, for the codes of its values.
      u <- unique(p)
      p <- dmp_codes(u, if (length(p) == 1L) 1L else match(p, u))
    }
    if (inherits(p, "morvane_dmp_codes") && length(p$values) <= dmp_few) {
      run[[length(run) + 1L]] <- p
    } else if (inherits(p, "morvane_dmp_codes")) {
      # Text of many values (names) stands alone: joined with the pieces
      # around it, it would be pasted line by line.
      flush()
      out[[length(out) + 1L]] <- dmp_text_run(list(p))
    } else {
      flush()
      out[[length(out) + 1L]] <- p
    }
  }
  flush()
  out
}

dmp_text_run <- function(run) {
  # The distinct combinations are numbered piece by piece (`code`), each
  # remembering its value of every piece so far (`which`); the texts are
  # pasted once, at the end.
  values <- list()
  which <- list()
  code <- 1L
  codes <- list()
  for (p in run) {
    u <- p$values
    # A piece of the very codes of one before it (the three flags of
    # inheritance) adds no combination: it takes that piece's values.
    again <- Position(function(q) identical(q, p), codes, nomatch = 0L)
    codes <- c(codes, list(p))
    if (again) {
      which <- c(which, list(which[[again]]))
      values <- c(values, list(u))
      next
    }
    # Nor does a piece of one value (the constant fields between them),
    # which would otherwise cost a pass over the lines' codes.
    if (length(u) == 1L) {
      which <- c(which, list(rep.int(1L, if (length(which)) length(which[[1L]]) else 1L)))
      values <- c(values, list(u))
      next
    }
    pair <- (code - 1L) * length(u) + p$code
    numbered <- dmp_number(pair, max(code) * length(u))
    up <- numbered$up
    which <- c(lapply(which, function(w) w[(up - 1L) %/% length(u) + 1L]),
      list((up - 1L) %% length(u) + 1L))
    values <- c(values, list(u))
    code <- numbered$code
  }
  text <- do.call(paste0, Map(function(u, w) u[w], values, which))
  bytes <- iconv(enc2utf8(text), "UTF-8", "UTF-8", toRaw = TRUE)
  if (length(text) == 1L) return(structure(list(bytes = bytes[[1L]]),
    class = "morvane_dmp_constant"))
  if (length(text) <= dmp_few) {
    return(structure(list(values = bytes, code = code), class = "morvane_dmp_few"))
  }
  len <- lengths(bytes)
  start <- cumsum(len) - len + 1L
  dmp_pooled(unlist(bytes, use.names = FALSE), start[code], len[code])
}

# The distinct values of `pair` (whole numbers in 1..k), `up`, and each
# one's number among them, `code` (1 where all are one): by a table of k
# entries where k is no larger than the lines, by unique() and match()
# otherwise.
dmp_number <- function(pair, k) {
  if (length(pair) == 1L) return(list(up = pair, code = 1L))
  if (k > max(length(pair), 1e6)) {
    up <- unique(pair)
    return(list(up = up, code = if (length(up) == 1L) 1L else match(pair, up)))
  }
  seen <- logical(k)
  seen[pair] <- TRUE
  up <- which(seen)
  if (length(up) == 1L) return(list(up = up, code = 1L))
  number <- integer(k)
  number[up] <- seq_along(up)
  list(up = up, code = number[pair])
}

# Texts of at most this many distinct values are written a value at a
# time, a byte per round over the lines of that value, rather than by the
# positions of every byte.
dmp_few <- 64L

dmp_piece_count <- function(p) {
  if (inherits(p, "morvane_dmp_pooled")) return(length(p$len))
  if (inherits(p, "morvane_dmp_few")) return(length(p$code))
  length(p)
}

# The bytes of the lines `i`: the width of every piece of every line, the
# lines' starts, then each piece put in place for all lines at once: a
# constant a byte per round, pooled text by the positions of all its bytes,
# numbers a digit place per round, from the last.
dmp_lines_raw <- function(pieces, i) {
  m <- length(i)
  take <- function(v) if (length(v) == 1L) rep.int(v, m) else v[i]
  parts <- lapply(pieces, function(p) {
    if (inherits(p, "morvane_dmp_constant")) {
      list(bytes = p$bytes, len = length(p$bytes))
    } else if (inherits(p, "morvane_dmp_pooled")) {
      list(pool = p$pool, from = take(p$from), len = take(p$len))
    } else if (inherits(p, "morvane_dmp_few")) {
      code <- take(p$code)
      list(values = p$values, code = code, len = lengths(p$values)[code])
    } else {
      v <- take(p)
      list(int = v, len = decimal_width(v))
    }
  })
  width <- Reduce(`+`, lapply(parts, `[[`, "len"))
  at <- cumsum(c(0, width[-m]))
  if (sum(as.double(width)) < .Machine$integer.max) at <- as.integer(at)
  out <- raw(sum(as.double(width)))
  for (p in parts) {
    if (!is.null(p$bytes)) {
      for (j in seq_along(p$bytes)) out[at + j] <- p$bytes[[j]]
    } else if (!is.null(p$values)) {
      for (v in seq_along(p$values)) {
        here <- at[p$code == v]
        b <- p$values[[v]]
        for (j in seq_along(b)) out[here + j] <- b[[j]]
      }
    } else if (!is.null(p$pool)) {
      out[sequence(p$len, from = at + 1L)] <- p$pool[sequence(p$len, from = p$from)]
    } else {
      out <- dmp_digits(out, p$int, at + p$len)
    }
    at <- at + p$len
  }
  out
}

# `out` with the decimal digits of the integers `v` written so that each
# ends at the position `end`, a minus sign before the negative ones. The
# numbers of each count of digits are taken together, so that each round
# writes one digit place of all of them without choosing again which.
dmp_digits <- function(out, v, end) {
  neg <- which(v < 0L)
  q <- abs(v)
  digits <- decimal_width(q)
  if (length(neg)) out[end[neg] - digits[neg]] <- as.raw(45L)
  for (d in sort(unique(digits))) {
    k <- which(digits == d)
    qk <- q[k]
    ek <- end[k]
    for (j in seq_len(d)) {
      out[ek] <- as.raw(48L + qk %% 10L)
      qk <- qk %/% 10L
      ek <- ek - 1L
    }
  }
  out
}

# The number of bytes of each integer in decimal, its sign included.
decimal_powers <- as.integer(10^(1:9))
decimal_width <- function(v) {
  # findInterval() counts the powers of ten at or below each number in one
  # pass, where a comparison per power would make nine vectors.
  findInterval(abs(v), decimal_powers) + 1L + (v < 0L)
}

# The rows of every table for the taxa of `tax_ids` (all when NULL) and
# their ancestors: nodes in the taxonomy's order, names in their file
# order, the merged tax ids that lead into the taxa kept, and the deleted
# tax ids (only those asked for, in a subset).
dump_tables <- function(x, tx, tax_ids, call) {
  merged <- if (is_taxdump(x)) taxdump_merged_table(x, "x", call) else
    data.frame(old_tax_id = integer(0), new_tax_id = integer(0))
  deleted <- if (is_taxdump(x) && is.integer(x[["deleted"]])) x[["deleted"]] else integer(0)
  keep <- NULL
  if (!is.null(tax_ids)) {
    ids <- tax_id_arg(tax_ids, "tax_ids", call)
    ids <- unique(ids[!is.na(ids)])
    now <- ids
    at <- match(ids, merged$old_tax_id)
    now[!is.na(at)] <- merged$new_tax_id[at[!is.na(at)]]
    rows <- taxonomy_rows(tx, now)
    lost <- is.na(rows) & !ids %in% deleted
    if (any(lost)) {
      stop_arg("tax_ids", paste0("holds tax ids that are neither nodes, merged nor ",
        "deleted: ", some_values(ids[lost]), "."), call)
    }
    keep <- rows_with_ancestors(tx, rows[!is.na(rows)])
    deleted <- deleted[deleted %in% ids]
    merged <- merged[merged$new_tax_id %in% tx$tax_id[keep], , drop = FALSE]
  }
  out <- list(tax_id = tx$tax_id, parent = tx$parent, rank = tx$rank,
    merged_old = merged$old_tax_id, merged_new = merged$new_tax_id, deleted = deleted,
    named = has_names(x))
  if (!is.null(keep)) {
    out$tax_id <- out$tax_id[keep]
    out$parent <- out$parent[keep]
    out$rank <- out$rank[keep]
  }
  if (out$named && is.null(keep)) {
    # The lines of all names are made by dump_write_tables() while the
    # nodes are written, in chunks that each child makes for itself where
    # the index allows (`name_lines` is at most their count).
    env <- index_open(x, "x", call)
    out$index_chunks <- function(cores) index_chunks(env, cores)
    out$index_names <- function() index_lines(env, NULL, TRUE)
    out$name_lines <- length(env$tax_id) + length(env$na_tax_id)
  } else if (out$named) {
    out <- c(out, index_lines(index_open(x, "x", call), out$tax_id, FALSE))
  }
  out
}

# The rows `rows` and every row above them, in file order: one step up per
# round, for the rows not yet marked.
rows_with_ancestors <- function(tx, rows) {
  mark <- logical(length(tx$tax_id))
  up <- unique(rows)
  while (length(up)) {
    mark[up] <- TRUE
    up <- unique(tx$parent_row[up])
    up <- up[!mark[up]]
  }
  which(mark)
}

# The names of the index, in the order of the file it was built from (the
# pool offsets rise in file order), as their tax ids, scientific flags and
# text as pooled bytes (each name runs from its offset to the NUL after it);
# with `all` FALSE, only those of the tax ids `ids`. Lines whose tax id was
# not a number are left out.
index_lines <- function(env, ids, all) {
  tax_id <- c(env$tax_id, env$na_tax_id)
  offset <- c(env$offset, env$na_offset)
  sci <- c(env$scientific, env$na_scientific) == 1L
  keep <- !is.na(tax_id)
  if (!all) keep <- keep & tax_id %in% ids
  at <- which(keep)
  at <- at[order(offset[at], method = "radix")]
  pool <- env$pool
  start <- offset[at] + 1L
  # The names of a whole index, as the builder writes them, lie one after
  # the other, each ended by the one NUL before the next: then each name
  # ends before the next one's start, the last with the pool. The children
  # that write the names check that this is so over their lines
  # (dmp_tiled()), each for its part of the pool, rather than the parent
  # scanning all of it; where it is not, or for a part of the index, each
  # name's end is the first NUL at or after its start.
  if (all && length(at) && start[1L] == 1L && !is.unsorted(start, strictly = TRUE)) {
    name <- dmp_pooled(pool, start, c(start[-1L], length(pool) + 1L) - start - 1L)
    name$tiled <- TRUE
    return(list(name_id = tax_id[at], name = name, name_sci = sci[at]))
  }
  # grepRaw() finds the NULs a byte at a time, where `pool == 0` would
  # make a logical vector of the pool's size first.
  nul <- grepRaw(as.raw(0L), pool, fixed = TRUE, all = TRUE)
  end <- nul[findInterval(offset[at], nul) + 1L]
  list(name_id = tax_id[at], name = dmp_pooled(pool, start, end - start),
    name_sci = sci[at])
}

# The names of a whole index in chunks for `cores` children, each chunk a
# run of names in file order that its child gathers for itself (make()):
# its names are those whose offsets fall in its part of the pool, parts cut
# at the start of a name at even distances, and the parent only counts each
# chunk's lines and bytes (tax ids by their widths, names by the bytes of
# their part of the pool less one NUL each, as the index lies when its
# names follow one another: dmp_tiled() checks it in the child). NULL where
# the index is not of a whole file as the builder makes it (lines without
# a tax id, offsets missing or before the pool, a part of the pool where no
# name starts), for index_lines() to make all lines instead.
index_chunks <- function(env, cores) {
  pool <- env$pool
  size <- length(pool)
  offset <- env$offset
  n <- length(offset)
  if (!n || !size || pool[[size]] != as.raw(0L) || length(env$na_tax_id) ||
      anyNA(offset) || anyNA(env$tax_id) || min(offset) < 0) {
    return(NULL)
  }
  k <- max(1, min(cores, floor(n / dmp_chunk_min)), ceiling(n / dmp_chunk_rows))
  cut <- round(seq_len(k - 1L) * (size / k))
  nul <- vapply(cut, function(b) {
    at <- grepRaw(as.raw(0L), pool, offset = max(1, b), fixed = TRUE)
    if (length(at)) as.double(at) else size
  }, 0)
  starts <- unique(c(1, nul[nul < size] + 1))
  ends <- c(starts[-1L], size + 1)
  k <- length(starts)
  part <- findInterval(offset + 1, starts)
  # The lines of each part by their kind of name, and by the width of
  # their tax id, each counted in one pass.
  kind <- matrix(tabulate(part + k * (env$scientific == 1L), 2L * k), k)
  lines <- rowSums(kind)
  # A part where no name starts holds bytes of no name: the names do not
  # follow one another.
  if (any(lines == 0)) return(NULL)
  sci <- kind[, 2L]
  wide <- matrix(tabulate(part + k * (decimal_width(env$tax_id) - 1L), 11L * k), k)
  digits <- drop(wide %*% seq_len(11L))
  bytes <- digits + (ends - starts - lines) + dmp_names_bytes[[1L]] * (lines - sci) +
    dmp_names_bytes[[2L]] * sci
  at <- cumsum(c(0, bytes[-k]))
  chunks <- lapply(seq_len(k), function(j) {
    make <- function() {
      mine <- which(part == j)
      mine <- mine[order(offset[mine], method = "radix")]
      start <- offset[mine] + 1L
      name <- dmp_pooled(pool, start, c(start[-1L], ends[[j]]) - start - 1L)
      name$tiled <- TRUE
      name$span <- c(starts[[j]], ends[[j]] - 1)
      dmp_names_pieces(env$tax_id[mine], name, env$scientific[mine] == 1L)
    }
    list(name = "names.dmp", from = 1L, to = lines[[j]], bytes = bytes[[j]], at = at[[j]],
      make = make)
  })
  structure(chunks, class = "morvane_dmp_chunks")
}

# taxdump.tar.gz of the `members` of `dir`, made beside its final name: GNU
# or BSD tar where there is one (in a child with a time limit), R's own
# otherwise. Its path.
dump_archive <- function(dir, members, call) {
  final <- file.path(dir, "taxdump.tar.gz")
  tmp <- tempfile(".taxdump-", tmpdir = dir, fileext = ".tar.gz")
  on.exit(if (file.exists(tmp)) remove_made(tmp))
  tar <- Sys.which("tar")
  if (nzchar(tar)) {
    run <- processx::run(tar, c("-czf", tmp, "-C", dir, members), error_on_status = FALSE,
      timeout = 3600)
    ok <- identical(run$status, 0L)
  } else {
    old <- setwd(dir)
    on.exit(setwd(old), add = TRUE)
    ok <- utils::tar(basename(tmp), members, compression = "gzip", tar = "internal") == 0L
  }
  if (!ok || !file.rename(tmp, final)) {
    abort(paste0("could not write taxdump.tar.gz into '", dir, "'."), "archive", call)
  }
  final
}

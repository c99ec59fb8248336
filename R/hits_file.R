# A hit file read in chunks (see hits.R): where the chunks lie, how a chunk
# is parsed (data.table::fread() when installed, scan() otherwise), what a
# chunk answers, and the answers put together in the order of the file.
#
# The hits of a query must be on consecutive lines, as BLAST, DIAMOND and
# MMseqs2 write them; a query found in two places is an error.

# Bytes read from the start of a file to learn its layout and line length.
hit_head_bytes <- 1048576L

hit_file <- function(x, path, want, opts, columns, header, chunk_size, cluster, progress,
                     call) {
  chunk_size <- check_integerish(chunk_size, "chunk_size", len = 1L, min = 1L, call = call)
  header <- check_flag(header, "header", call)
  progress <- check_flag(progress, "progress", call)
  if (!is.null(columns)) columns <- check_character(columns, "columns", na_ok = FALSE, call = call)
  src <- hit_source(path, call)
  on.exit(src$close())
  if (!length(src$head)) {
    src$end()
    return(hit_empty(x, opts))
  }
  layout <- hit_layout(src$head, columns, header, want, call)
  lines <- hit_newlines(src$head)
  per_line <- if (lines) length(src$head) / lines else length(src$head)
  block <- min(ceiling(chunk_size * per_line), .Machine$integer.max - 2^20)
  ctx <- list(opts = opts, layout = layout, threads = NULL)
  runner <- hit_runner(x, cluster, ctx, hit_task, call)
  on.exit(runner$stop(), add = TRUE)
  next_tasks <- if (src$kind == "range") {
    hit_range_tasks(path, layout$skip, src$size, block)
  } else {
    hit_stream_tasks(src, layout$skip, block)
  }
  bar <- hit_progress(progress, if (src$kind == "range") src$size)
  results <- list()
  # A range task is a few numbers, so twice as many go out as there are
  # workers, to keep them busy; streamed chunks, which are their bytes, one
  # per worker. Without a bar, every range task goes out at once.
  width <- if (src$kind == "range") {
    if (progress) 2L * runner$width else .Machine$integer.max
  } else {
    runner$width
  }
  repeat {
    tasks <- next_tasks(width)
    if (!length(tasks)) break
    results <- c(results, runner$run(tasks))
    bar$step(sum(vapply(tasks, function(t) as.double(t$size), 0)),
      sum(vapply(results[length(results) - seq_along(tasks) + 1L], `[[`, 0, "rows")))
  }
  bar$close()
  hit_assemble(x, results, opts, call)
}

# The answer of a file without lines.
hit_empty <- function(x, opts) {
  cols <- list(query = character(0), score = numeric(0), tax = integer(0),
    subject = character(0), identity = numeric(0))
  hit_run(x, cols, opts, contiguous = TRUE)$answer
}

# What the file is: `kind` "range" (a plain file whose chunks are read as
# ranges of bytes) or "stream" (compressed, or a pipe, read in turn through
# `con`), its `size`, and `head`, its first bytes (those of the text for a
# stream, which stay in `con`'s place: `head` is the start of what it
# reads). A stream's `end()` closes it once read to its end, with an error
# if the program that decompressed it failed; `close()` closes it in any
# case.
hit_source <- function(path, call) {
  size <- file.info(path, extra_cols = FALSE)$size
  kind <- "text"
  if (!is.na(size) && size > 0) {
    head <- readBin(path, "raw", min(size, hit_head_bytes))
    kind <- input_kind(head[seq_len(min(length(head), 512L))])
    if (kind == "text") {
      return(list(kind = "range", size = size, head = head, end = function() NULL,
        close = function() NULL))
    }
    if (!kind %in% names(input_connection)) {
      abort(paste0("`hits` is ", if (kind %in% names(input_label)) input_label[[kind]] else
        paste0("a ", kind, " archive"), ", which cannot be read as a table: '", path, "'."),
        "input", call, path = path)
    }
  }
  # gzip, bzip2 and xz report a stream cut short by their exit status,
  # where R's gzip and bzip2 connections end it silently; without the
  # program, gzfile() reads all three (and plain bytes as they are).
  program <- if (kind != "text" && .Platform$OS.type == "unix") {
    Sys.which(input_program[[kind]])
  } else {
    ""
  }
  con <- if (nzchar(program)) {
    pipe(paste(shQuote(program), "-dc <", shQuote(path), "2>/dev/null"), "rb")
  } else {
    gzfile(path, "rb")
  }
  open <- TRUE
  shut <- function() {
    if (!open) return(0L)
    open <<- FALSE
    status <- close(con)
    if (is.null(status)) 0L else status
  }
  end <- function() {
    if (shut() != 0L) {
      abort(paste0("`hits` is ", input_label[[kind]], " but its stream is cut short or ",
        "damaged: '", path, "'."), "input", call, path = path)
    }
  }
  head <- withCallingHandlers(readBin(con, "raw", hit_head_bytes),
    warning = function(w) hit_stream_fail(path, call))
  list(kind = "stream", size = NA_real_, head = head, con = con, end = end, close = shut,
    path = path, call = call)
}

# A stream that R's own connection reports damaged (xz does, with a
# warning).
hit_stream_fail <- function(path, call) {
  abort(paste0("`hits` holds a compressed stream that is cut short or damaged: '", path,
    "'."), "input", call, path = path)
}

# The layout of the file from its first line: the number of fields, the
# positions of the wanted columns (the names of a header line, or
# `columns`, or BLAST's defaults and V13, V14, ... beyond them), and `skip`,
# the bytes of a header line.
hit_layout <- function(head, columns, header, want, call) {
  nl <- match(as.raw(10L), head)
  if (is.na(nl)) {
    if (length(head) >= hit_head_bytes) {
      abort("`hits` has a first line longer than 1 MB: it is not a hit table.", "input", call)
    }
    nl <- length(head) + 1L
  }
  first <- head[seq_len(nl - 1L)]
  if (length(first) && first[length(first)] == as.raw(13L)) first <- first[-length(first)]
  fields <- sum(first == as.raw(9L)) + 1L
  names <- if (header) {
    strsplit(rawToChar(first), "\t", fixed = TRUE)[[1L]]
  } else {
    c(columns, hit_columns[seq_along(hit_columns) > length(columns)])[seq_len(fields)]
  }
  names[is.na(names)] <- paste0("V", which(is.na(names)))
  at <- hit_select(want, names, fields, call)
  list(fields = fields, at = at, skip = if (header) nl else 0L)
}

# The tasks of a plain file, `k` at a time: ranges of about `block` bytes
# from `skip` on, each ending after a newline (or at the end of the file).
hit_range_tasks <- function(path, skip, size, block) {
  start <- skip
  function(k) {
    tasks <- list()
    while (start < size && length(tasks) < k) {
      end <- hit_line_end(path, start + block, size)
      tasks[[length(tasks) + 1L]] <- list(path = path, start = start, size = end - start)
      start <<- end
    }
    tasks
  }
}

# The offset just after the first newline at or after `from`, or `size`.
hit_line_end <- function(path, from, size) {
  if (from >= size) return(size)
  con <- file(path, "rb")
  on.exit(close(con))
  seek(con, from)
  at <- from
  repeat {
    probe <- readBin(con, "raw", 65536L)
    if (!length(probe)) return(size)
    nl <- match(as.raw(10L), probe)
    if (!is.na(nl)) return(at + nl)
    at <- at + length(probe)
  }
}

# The tasks of a stream, `k` at a time: its bytes in blocks of about `block`
# bytes, each cut after its last newline, the rest carried to the next.
hit_stream_tasks <- function(src, skip, block) {
  carry <- if (skip) src$head[-seq_len(skip)] else src$head
  if (skip >= length(src$head)) carry <- raw(0)
  done <- FALSE
  function(k) {
    tasks <- list()
    while (!done && length(tasks) < k) {
      more <- withCallingHandlers(readBin(src$con, "raw", max(block - length(carry), 1)),
        warning = function(w) hit_stream_fail(src$path, src$call))
      bytes <- c(carry, more)
      if (!length(more)) {
        src$end()
        done <<- TRUE
        carry <<- raw(0)
      } else {
        cut <- hit_last_newline(bytes)
        # The rest after the last newline is short; the lines are cut to
        # length by a copy, not by an index as long as they are.
        carry <<- if (cut < length(bytes)) bytes[(cut + 1L):length(bytes)] else raw(0)
        length(bytes) <- cut
      }
      if (length(bytes)) tasks[[length(tasks) + 1L]] <- list(bytes = bytes, size = length(bytes))
    }
    tasks
  }
}

# The number of newlines in the bytes, and the place of the last (0 for
# none), by grepRaw(), a byte search, where a comparison of every byte would
# make a logical vector four times their size.
hit_newlines <- function(bytes) length(grepRaw(as.raw(10L), bytes, fixed = TRUE, all = TRUE))

hit_last_newline <- function(bytes) {
  at <- grepRaw(as.raw(10L), bytes, fixed = TRUE, all = TRUE)
  if (length(at)) at[length(at)] else 0L
}

# A chunk's answers: read (its range, or its bytes), parsed, and answered
# but for its first and last queries, whose rows come back (`head`, and
# `tail` when it holds two queries or more) with its count of `rows`.
hit_task <- function(task, ctx, x) {
  bytes <- if (is.null(task$bytes)) hit_read_range(task) else task$bytes
  cols <- hit_parse(bytes, ctx$layout, ctx$threads)
  rm(bytes)
  q <- cols$query
  n <- length(q)
  starts <- which(c(TRUE, q[-1L] != q[-n]))
  slice <- function(i) lapply(cols, function(v) v[i])
  if (length(starts) == 1L) {
    return(list(head = cols, tail = NULL, inner = NULL, rows = n))
  }
  last <- starts[length(starts)]
  inner <- if (length(starts) > 2L) {
    from <- starts[2L]
    hit_run(x, slice(from:(last - 1L)), ctx$opts, contiguous = TRUE,
      starts = starts[2:(length(starts) - 1L)] - (from - 1L))
  }
  list(head = slice(seq_len(starts[2L] - 1L)), tail = slice(last:n), inner = inner, rows = n)
}

hit_read_range <- function(task) {
  con <- file(task$path, "rb")
  on.exit(close(con))
  seek(con, task$start)
  bytes <- readBin(con, "raw", task$size)
  if (length(bytes) != task$size) {
    abort(paste0("`hits` changed while it was read: '", task$path, "'."), "input")
  }
  bytes
}

# The wanted columns of a chunk of whole lines, typed (hit_typed()). Every
# line must give a row: a line of another number of fields is an error.
hit_parse <- function(bytes, layout, threads) {
  lines <- hit_newlines(bytes) + (bytes[length(bytes)] != as.raw(10L))
  at <- layout$at
  fail <- function(why) {
    abort(paste0("`hits` is not a table of ", layout$fields, " tab-separated fields on ",
      "every line: ", why, "."), "input")
  }
  cols <- if (requireNamespace("data.table", quietly = TRUE)) {
    hit_parse_fread(bytes, at, threads, fail)
  } else {
    hit_parse_scan(bytes, at, layout$fields, fail)
  }
  if (length(cols$query) != lines) {
    fail(paste0(length(cols$query), " rows were read from ", lines, " lines"))
  }
  hit_typed(cols, NULL)
}

hit_types <- c(query = "character", subject = "character", score = "numeric",
  identity = "numeric", tax = "integer")

hit_parse_fread <- function(bytes, at, threads, fail) {
  text <- tryCatch(rawToChar(bytes), error = function(e) fail("it holds a NUL byte"))
  pos <- unique(at)
  types <- hit_types[names(at)[match(pos, at)]]
  select <- split(pos, factor(types, unique(types)))
  # fread reads a list of tax ids (9606;9598) as text, with a warning: the
  # types are checked here, and a line cut short shows in the count of rows.
  dt <- tryCatch(withCallingHandlers(
    data.table::fread(text = text, sep = "\t", header = FALSE, skip = 0L, select = select,
      quote = "", na.strings = "", strip.white = FALSE, fill = FALSE,
      blank.lines.skip = FALSE, showProgress = FALSE, data.table = FALSE,
      nThread = if (is.null(threads)) data.table::getDTthreads() else threads),
    warning = function(w) invokeRestart("muffleWarning")),
    error = function(e) fail(conditionMessage(e)))
  lapply(at, function(j) dt[[paste0("V", j)]])
}

hit_parse_scan <- function(bytes, at, fields, fail) {
  what <- rep(list(NULL), fields)
  for (w in names(at)) {
    what[[at[[w]]]] <- switch(hit_types[[w]], character = character(), numeric = double(),
      integer = character())
  }
  con <- rawConnection(bytes)
  on.exit(close(con))
  got <- tryCatch(scan(con, what = what, sep = "\t", quote = "", na.strings = "",
    quiet = TRUE, multi.line = FALSE, fill = FALSE, comment.char = "", allowEscapes = FALSE,
    blank.lines.skip = FALSE, strip.white = FALSE, skipNul = FALSE),
    error = function(e) fail(conditionMessage(e)))
  lapply(at, function(j) got[[j]])
}

# A bar on the terminal: over the bytes of a plain file, or a count of the
# hits read from a stream.
hit_progress <- function(on, total) {
  if (!on) return(list(step = function(bytes, rows) NULL, close = function() NULL))
  done <- 0
  rows <- 0
  bar <- if (!is.null(total)) utils::txtProgressBar(0, total, style = 3)
  list(step = function(bytes, more) {
    done <<- done + bytes
    rows <<- rows + more
    if (is.null(bar)) {
      cat("\r", format(rows, big.mark = ","), " hits read", sep = "")
    } else {
      utils::setTxtProgressBar(bar, done)
    }
  }, close = function() if (is.null(bar)) cat("\n") else close(bar))
}

# The answers of the chunks in the order of the file. The first and last
# queries of the chunks are answered together: their rows, in order, where
# the rows of one query that straddles chunks come one after the other.
hit_assemble <- function(x, results, opts, call) {
  pieces <- list()
  for (k in seq_along(results)) {
    r <- results[[k]]
    pieces[[length(pieces) + 1L]] <- r$head
    if (!is.null(r$tail)) pieces[[length(pieces) + 1L]] <- r$tail
  }
  if (!length(pieces)) return(hit_empty(x, opts))
  ends <- hit_run(x, hit_bind(pieces), opts, contiguous = TRUE)
  len <- vapply(pieces, function(p) length(p$query), 0L)
  q <- unlist(lapply(pieces, `[[`, "query"), use.names = FALSE)
  run <- cumsum(c(TRUE, q[-1L] != q[-length(q)]))
  piece_run <- run[cumsum(c(1L, len[-length(len)]))]
  fresh <- !duplicated(piece_run)
  row_of <- function(i) lapply(ends$answer, function(v) v[piece_run[i]])
  parts <- list()
  i <- 0L
  for (k in seq_along(results)) {
    r <- results[[k]]
    i <- i + 1L
    if (fresh[i]) parts[[length(parts) + 1L]] <- row_of(i)
    if (!is.null(r$inner)) parts[[length(parts) + 1L]] <- r$inner$answer
    if (!is.null(r$tail)) {
      i <- i + 1L
      if (fresh[i]) parts[[length(parts) + 1L]] <- row_of(i)
    }
  }
  hit_warnings(c(lapply(results, `[[`, "inner"), list(ends)), call)
  answer <- hit_bind(parts)
  again <- anyDuplicated(answer$query)
  if (again) {
    abort(paste0("`hits` has the hits of query '", answer$query[again], "' in more than one ",
      "place: the hits of each query must be on consecutive lines, as BLAST, DIAMOND and ",
      "MMseqs2 write them (sort the file by query)."), "input", call)
  }
  answer
}

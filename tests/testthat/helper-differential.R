# A plain reference reader for dump files, written on raw vectors straight
# from the format's rules, and a generator of random dump-like files. The
# differential tests compare the native readers against these.

ref_byte <- function(ch) as.integer(charToRaw(ch))

# Lines: cut at LF, drop every trailing CR, skip lines that are then empty.
ref_lines <- function(b) {
  b <- as.integer(b)
  if (length(b) == 0) return(list())
  lf <- which(b == 10L)
  starts <- c(1L, lf + 1L)
  ends <- c(lf - 1L, length(b))
  out <- vector("list", length(starts))
  for (i in seq_along(starts)) {
    s <- starts[[i]]
    e <- ends[[i]]
    while (e >= s && b[[e]] == 13L) e <- e - 1L
    if (e >= s) out[[i]] <- b[s:e]
  }
  Filter(Negate(is.null), out)
}

ref_trim <- function(f) {
  blank <- f == 32L | f == 9L
  if (all(blank)) return(integer())
  keep <- which(!blank)
  f[keep[[1]]:keep[[length(keep)]]]
}

# Fields: drop one trailing TAB '|', cut at each TAB '|' TAB found from the
# left (separators never share a byte, and must lie inside the shortened
# line), trim spaces and tabs, keep at most max_fields.
ref_split <- function(line, max_fields) {
  n <- length(line)
  if (n >= 2 && line[[n - 1]] == 9L && line[[n]] == 124L) {
    n <- n - 2L
    line <- line[seq_len(n)]
  }
  if (max_fields <= 0) return(list())
  cand <- if (n >= 3) which(line[1:(n - 2)] == 9L & line[2:(n - 1)] == 124L & line[3:n] == 9L) else integer()
  seps <- integer()
  for (j in cand) if (length(seps) == 0 || j >= seps[[length(seps)]] + 3L) seps <- c(seps, j)
  starts <- c(1L, seps + 3L)
  ends <- c(seps - 1L, n)
  k <- min(length(starts), max_fields)
  lapply(seq_len(k), function(i) {
    ref_trim(if (starts[[i]] <= ends[[i]]) line[starts[[i]]:ends[[i]]] else integer())
  })
}

ref_is_space <- function(x) x == 32L | (x >= 9L & x <= 13L)

# strtol in base 10 on the bytes alone: white space, one optional sign,
# digits. Returns the value saturated to 32 bits (as a double) and the
# number of bytes used (0 when there is no number).
ref_strtol <- function(f) {
  i <- 1L
  n <- length(f)
  while (i <= n && ref_is_space(f[[i]])) i <- i + 1L
  negative <- FALSE
  if (i <= n && (f[[i]] == 43L || f[[i]] == 45L)) {
    negative <- f[[i]] == 45L
    i <- i + 1L
  }
  d0 <- i
  while (i <= n && f[[i]] >= 48L && f[[i]] <= 57L) i <- i + 1L
  if (i == d0) return(list(value = 0, used = 0L))
  digits <- f[d0:(i - 1L)] - 48L
  digits <- digits[cumsum(digits != 0) > 0]  # leading zeros
  magnitude <- if (length(digits) > 10) Inf else sum(digits * 10^(rev(seq_along(digits)) - 1))
  value <- if (negative) max(-magnitude, -2147483648) else min(magnitude, 2147483647)
  list(value = value, used = i - 1L)
}

# An integer cell: the whole field must be the number; -2147483648 is NA.
ref_int_cell <- function(f) {
  if (length(f) == 0) return(NA_integer_)
  p <- ref_strtol(f)
  if (p$used != length(f) || p$value == -2147483648) return(NA_integer_)
  as.integer(p$value)
}

# The column reader: one column per positive type code, one row per line.
# Character cells are raw vectors here. Sets attr "nul" when a selected
# character field holds a NUL byte (R refuses such a string).
ref_dmp_read <- function(bytes, types) {
  lines <- ref_lines(bytes)
  n <- length(types)
  cols <- which(types > 0)
  out <- lapply(cols, function(j) {
    if (types[[j]] == 1L) integer(length(lines)) else vector("list", length(lines))
  })
  nul <- FALSE
  for (r in seq_along(lines)) {
    fields <- ref_split(lines[[r]], n)
    for (c in seq_along(cols)) {
      j <- cols[[c]]
      f <- if (j <= length(fields)) fields[[j]] else NULL
      if (types[[j]] == 1L) {
        out[[c]][[r]] <- if (is.null(f)) NA_integer_ else ref_int_cell(f)
      } else {
        if (any(f == 0L)) nul <- TRUE
        out[[c]][r] <- list(as.raw(if (is.null(f)) integer() else f))
      }
    }
  }
  attr(out, "nul") <- nul
  out
}

ref_fold <- function(x) ifelse(x >= 65L & x <= 90L, x + 32L, x)

# The name index, in the named view of helper-names.R: keep lines with four fields whose class is not skipped;
# pool every name with a NUL; ASCII names sorted in name order (A-Z folded,
# unsigned bytes, compared up to the first NUL, ties by pool offset), the
# others in file order.
ref_dmp_names <- function(bytes, skip) {
  skip <- lapply(as.character(skip), function(s) as.integer(charToRaw(s)))
  lines <- ref_lines(bytes)
  pool <- vector("list", length(lines))
  tax <- sci <- off <- integer(length(lines))
  ascii <- logical(length(lines))
  keep <- logical(length(lines))
  used <- 0L
  sci_bytes <- ref_byte("scientific name")
  for (r in seq_along(lines)) {
    f <- ref_split(lines[[r]], 4L)
    if (length(f) < 4) next
    if (any(vapply(skip, identical, NA, f[[4]]))) next
    keep[[r]] <- TRUE
    id <- ref_strtol(f[[1]])$value
    tax[[r]] <- if (id == -2147483648) NA_integer_ else as.integer(id)
    sci[[r]] <- as.integer(identical(f[[4]], sci_bytes))
    off[[r]] <- used
    ascii[[r]] <- all(f[[2]] < 128L)
    pool[[r]] <- c(f[[2]], 0L)
    used <- used + length(f[[2]]) + 1L
  }
  a <- which(keep & ascii)
  na <- which(keep & !ascii)
  key <- vapply(pool[a], function(p) {
    p <- p[seq_len(which(p == 0L)[[1]] - 1L)]
    if (length(p) == 0) "" else rawToChar(as.raw(ref_fold(p)))
  }, "")
  a <- a[order(key, off[a], method = "radix")]
  index_view(list(tax[a], sci[a], off[a], as.raw(unlist(pool[keep])), tax[na], sci[na],
    off[na]))
}

# Random dump-like files: structured lines of fields mixed with runs of
# awkward tokens.
diff_tokens <- local({
  r <- function(...) lapply(list(...), function(s) as.integer(charToRaw(s)))
  c(r("\t|\t", "\t|\t", "\t|\t", "\t|", "\t|", "\n", "\n", "\r", "\r\n", " ", "  ", "\t", "|",
      "+", "-", "0", "7", "42", "2147483647", "2147483648", "-2147483648",
      "99999999999999999999", "a", "B", "x", "Abc", "aBC", "abc", "_", "[", "{", "~", "9",
      "scientific name", "synonym", "Scientific name", "\v", "\f"),
    list(c(0xc3L, 0xa9L), c(0xe4L, 0xb8L, 0xadL), 0x80L, 0xffL, 0xc3L, 0x7fL, 0L))
})
diff_field_words <- c("", "", "1", "-12", "+3", " 42 ", "12x", "0042", "2147483648",
  "-2147483649", "x", "Abc", "abc", "aBC", "ab", "_x", "[y", "9", "Bacteria", "scientific name",
  "synonym", "SYNONYM", "authority", "  ", "\r", "\v7", "a\t|b", "\t")

diff_random_field <- function() {
  if (runif(1) < 0.6) {
    as.integer(charToRaw(sample(diff_field_words, 1)))
  } else {
    unlist(sample(diff_tokens, sample(0:4, 1), replace = TRUE))
  }
}

diff_random_file <- function() {
  n_lines <- sample(0:12, 1)
  out <- vector("list", n_lines)
  for (i in seq_len(n_lines)) {
    if (runif(1) < 0.7) {
      k <- sample(c(1:6, 4L, 4L, 4L), 1)
      fields <- lapply(seq_len(k), function(j) diff_random_field())
      body <- unlist(Map(function(f, j) c(if (j > 1) ref_byte("\t|\t"), f), fields, seq_len(k)))
      end <- sample(list(ref_byte("\t|"), integer(), ref_byte("\t|\t"), ref_byte("\t| ")), 1,
        prob = c(0.7, 0.1, 0.1, 0.1))[[1]]
      nl <- sample(list(10L, c(13L, 10L), c(13L, 13L, 10L), c(10L, 10L)), 1,
        prob = c(0.7, 0.15, 0.05, 0.1))[[1]]
      out[[i]] <- c(body, end, nl)
    } else {
      out[[i]] <- unlist(sample(diff_tokens, sample(0:15, 1), replace = TRUE))
    }
  }
  b <- unlist(out)
  if (length(b) > 0 && runif(1) < 0.2) b <- b[seq_len(length(b) - 1L)]  # no final LF
  as.raw(if (is.null(b)) integer() else b)
}

diff_random_types <- function() {
  as.integer(sample(c(-1L, 0L, 1L, 1L, 2L, 2L, 5L), sample(0:7, 1), replace = TRUE))
}

diff_random_skip <- function() {
  pool <- c("synonym", "scientific name", "", "Synonym", "authority", "synonyms")
  switch(sample(4, 1), NULL, character(0), sample(pool, 1), sample(pool, sample(2:4, 1)))
}

diff_bytes_text <- function(b) paste(sprintf("%02x", as.integer(b)), collapse = " ")

# The native readers against the plain reference of helper-differential.R, on
# random dump-like files. MORVANE_DIFF_FILES sets the number of files (CI runs
# a few thousand), MORVANE_DIFF_SEED the seed. A failure prints the file's
# bytes and the arguments, which is all it takes to reproduce it.

diff_count <- function(default) {
  n <- suppressWarnings(as.integer(Sys.getenv("MORVANE_DIFF_FILES", "")))
  if (is.na(n)) default else n
}

diff_seed <- function() {
  s <- suppressWarnings(as.integer(Sys.getenv("MORVANE_DIFF_SEED", "")))
  if (is.na(s)) 20261220L else s
}

test_that("the reference follows the format's own examples", {
  b <- function(s) as.integer(charToRaw(s))
  txt <- function(fields) vapply(fields, function(f) rawToChar(as.raw(f)), "")
  split_cases <- list(
    list("1\t|\tall\t|\t\t|\tsynonym\t|", 4L, c("1", "all", "", "synonym")),
    list("1\t|\tall\t|\t\t|\tsynonym\t|", 9L, c("1", "all", "", "synonym")),
    list("1\t|\tall\t|\t\t|\tsynonym\t|", 2L, c("1", "all")),
    list("1\t|\tall\t|\t\t|\tsynonym\t|", 0L, character()),
    list("a\t|\t", 9L, c("a", "")), list("a\t|\t\t|", 9L, c("a", "")),
    list("\t|\t", 9L, c("", "")), list("\t|", 9L, ""), list(" \t ", 9L, ""),
    list("  a b \t", 9L, "a b"), list("\ra\r\t|\tb", 9L, c("\ra\r", "b")),
    list("a\t|b", 9L, "a\t|b"), list("a\t|\t|\tb", 9L, c("a", "|\tb")),
    list("a\t|\tb\t| ", 9L, c("a", "b\t|")), list("x\t|\t|", 9L, "x\t|"))
  for (cs in split_cases)
    expect_identical(txt(ref_split(b(cs[[1]]), cs[[2]])), cs[[3]], info = cs[[1]])

  cells <- c("12" = 12L, " 34 " = 34L, "+5" = 5L, "-7" = -7L, "0012" = 12L, "1e3" = NA,
    "x" = NA, "1 2" = NA, "2147483647" = 2147483647L, "2147483648" = 2147483647L,
    "99999999999999999999" = 2147483647L, "-2147483647" = -2147483647L,
    "-2147483648" = NA, "-2147483649" = NA, "\v-3" = -3L, "+" = NA, "--1" = NA)
  got <- vapply(names(cells), function(s) ref_int_cell(ref_trim(b(s))), 0L)
  expect_identical(unname(got), unname(cells))

  lines <- ref_lines(charToRaw("a\r\r\r\n\r\n\n\nb\r"))
  expect_identical(txt(lines), c("a", "b"))
  expect_identical(txt(ref_lines(charToRaw("x\r\ry"))), "x\r\ry")

  idx <- ref_dmp_names(charToRaw(paste0(
    "1\t|\tabc\t|\t\t|\tc\t|\n2\t|\t_x\t|\t\t|\tc\t|\n3\t|\tAb\t|\t\t|\tc\t|\n",
    "4\t|\tAbc\t|\t\t|\tc\t|\n5\t|\t9\t|\t\t|\tc\t|\n6\t|\t\t|\t\t|\tc\t|\n",
    "7\t|\tab\t|\t\t|\tc\t|\n12x\t|\taBC\t|\t\t|\tscientific name\t|\n")), NULL)
  expect_identical(idx$tax_id, c(6L, 5L, 2L, 3L, 7L, 1L, 4L, 12L))
  expect_identical(idx$scientific, c(0L, 0L, 0L, 0L, 0L, 0L, 0L, 1L))
})

test_that("the column reader agrees with the reference on random files", {
  set.seed(diff_seed())
  n <- diff_count(300L)
  path <- tempfile(fileext = ".dmp")
  on.exit(unlink(path))
  fails <- character()
  n_errors <- 0L
  for (i in seq_len(n)) {
    bytes <- diff_random_file()
    types <- diff_random_types()
    writeBin(bytes, path)
    want <- ref_dmp_read(bytes, types)
    got <- tryCatch(morvane:::native_dmp_read(path, types), error = function(e) e)
    ok <- if (isTRUE(attr(want, "nul"))) {
      n_errors <- n_errors + 1L
      inherits(got, "error") && grepl("nul", conditionMessage(got))
    } else if (inherits(got, "error") || !is.list(got) || length(got) != length(want)) {
      FALSE
    } else {
      all(vapply(seq_along(want), function(c) {
        w <- want[[c]]
        g <- got[[c]]
        if (is.integer(w)) return(identical(g, w))
        is.character(g) && length(g) == length(w) &&
          identical(lapply(g, charToRaw), w) &&
          all(Encoding(g)[vapply(w, function(x) any(x >= as.raw(128)), NA)] == "UTF-8")
      }, NA))
    }
    if (!ok && length(fails) < 3)
      fails <- c(fails, sprintf("types c(%s) on bytes: %s", paste(types, collapse = ", "),
        diff_bytes_text(bytes)))
  }
  expect(length(fails) == 0, paste(c("mismatches, e.g.:", fails), collapse = "\n"))
  # The generator reaches the NUL case often enough to test the error.
  if (n >= 300) expect_gt(n_errors, 0)
})

test_that("the name index agrees with the reference on random files", {
  set.seed(diff_seed() + 1L)
  n <- diff_count(300L)
  path <- tempfile(fileext = ".dmp")
  on.exit(unlink(path))
  fails <- character()
  n_non_ascii <- 0L
  for (i in seq_len(n)) {
    bytes <- diff_random_file()
    skip <- diff_random_skip()
    writeBin(bytes, path)
    want <- ref_dmp_names(bytes, skip)
    n_non_ascii <- n_non_ascii + length(want$na_tax_id)
    got <- tryCatch(index_view(morvane:::native_dmp_names(path, skip)), error = function(e) e)
    if (!identical(got, want) && length(fails) < 3)
      fails <- c(fails, sprintf("skip %s on bytes: %s", deparse1(skip), diff_bytes_text(bytes)))
  }
  expect(length(fails) == 0, paste(c("mismatches, e.g.:", fails), collapse = "\n"))
  if (n >= 300) expect_gt(n_non_ascii, 0)
})

test_that("lookups and pool strings agree with a plain scan of random indexes", {
  set.seed(diff_seed() + 2L)
  path <- tempfile(fileext = ".dmp")
  on.exit(unlink(path))
  fold_text <- function(b) rawToChar(as.raw(ref_fold(as.integer(b))))
  pool_text <- function(pool, off) {
    b <- pool[(off + 1L):length(pool)]
    b[seq_len(which(b == as.raw(0))[[1]] - 1L)]
  }
  swap_case <- function(s) chartr("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ",
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz", s)
  fails <- character()
  for (i in seq_len(max(10L, diff_count(300L) %/% 30L))) {
    # Several random files in one, for indexes of a few hundred names.
    bytes <- unlist(lapply(1:30, function(j) c(diff_random_file(), as.raw(10))))
    writeBin(bytes, path)
    idx <- build_index(path)
    pool <- idx$pool
    ascii <- lapply(idx$offset, function(o) pool_text(pool, o))
    other <- lapply(idx$na_offset, function(o) pool_text(pool, o))
    strings <- morvane:::native_block_strings(pool, c(idx$offset, NA, idx$na_offset))
    want <- c(ascii, list(NULL), other)
    ok_strings <- identical(is.na(strings), vapply(want, is.null, NA)) &&
      identical(lapply(strings[!is.na(strings)], charToRaw), Filter(Negate(is.null), want))

    # Queries: the names, case-swapped, cut and
    # extended, non-ASCII names, NA and the empty string; over 4096 of them,
    # so that they are also searched as a sorted batch.
    texts <- vapply(ascii, rawToChar, "")
    q <- c(texts, swap_case(texts), substr(texts, 2, 1000), paste0(texts, "a"), "", NA,
      "\u00e9", vapply(other, function(b) rawToChar(b[b != as.raw(0)]), ""))
    q <- rep_len(sample(q), 4200)
    keys <- vapply(ascii, fold_text, "")
    qkeys <- vapply(q, function(s) {
      b <- charToRaw(s)
      if (is.na(s) || any(b >= as.raw(128))) NA_character_ else fold_text(b)
    }, "", USE.NAMES = FALSE)
    first <- match(qkeys, keys)
    last <- length(keys) + 1L - match(qkeys, rev(keys))
    first[is.na(qkeys)] <- last[is.na(qkeys)] <- NA
    batch <- morvane:::native_find_names(pool, idx$offset, q)
    single <- morvane:::native_find_names(pool, idx$offset, q[1:50])
    ok_find <- identical(batch, list(first, last)) &&
      identical(single, list(first[1:50], last[1:50]))
    if (!(ok_strings && ok_find) && length(fails) < 2)
      fails <- c(fails, sprintf("strings %s, lookups %s on bytes: %s", ok_strings, ok_find,
        diff_bytes_text(bytes)))
  }
  expect(length(fails) == 0, paste(c("mismatches, e.g.:", fails), collapse = "\n"))
})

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

skip_if_not_built <- function(routine) {
  f <- tempfile()
  on.exit(unlink(f))
  writeBin(charToRaw("1\t|\ta\t|\t\t|\tb\t|\n"), f)
  skip_if(is.null(.Call(routine, f, if (identical(routine, morvane_dmp_read)) 1L)),
    "the routine is not built yet")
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
  expect_identical(idx[[1]], c(6L, 5L, 2L, 3L, 7L, 1L, 4L, 12L))
  expect_identical(idx[[2]], c(0L, 0L, 0L, 0L, 0L, 0L, 0L, 1L))
})

test_that("the column reader agrees with the reference on random files", {
  skip_if_not_built(morvane_dmp_read)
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
    got <- tryCatch(.Call(morvane_dmp_read, path, types), error = function(e) e)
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
  skip_if_not_built(morvane_dmp_names)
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
    n_non_ascii <- n_non_ascii + length(want[[5]])
    got <- tryCatch(.Call(morvane_dmp_names, path, skip), error = function(e) e)
    if (!identical(got, want) && length(fails) < 3)
      fails <- c(fails, sprintf("skip %s on bytes: %s", deparse1(skip), diff_bytes_text(bytes)))
  }
  expect(length(fails) == 0, paste(c("mismatches, e.g.:", fails), collapse = "\n"))
  if (n >= 300) expect_gt(n_non_ascii, 0)
})

# Name index: build (morvane_dmp_names), lookup (morvane_find_names) and pool
# strings (morvane_block_strings).

# Build ---------------------------------------------------------------------

test_that("the index is seven unnamed vectors over one pool in file order", {
  name <- c("Escherichia coli", "B\u00e9b\u00e9", "", "zeta", "x\u00e9", "Ab", "\u00e9")
  raw_ix <- morvane:::native_dmp_names(local_names_dmp(seq_along(name), name), NULL)
  expect_length(raw_ix, 7)
  expect_null(names(raw_ix))
  ix <- index_view(raw_ix)
  expect_identical(vapply(ix, typeof, ""), c(tax_id = "integer", scientific = "integer",
    offset = "integer", pool = "raw", na_tax_id = "integer", na_scientific = "integer",
    na_offset = "integer"))

  bytes <- unlist(lapply(name, function(x) c(charToRaw(x), as.raw(0))))
  expect_identical(ix$pool, bytes)

  offset <- pool_offsets(name)
  ascii <- c(3L, 6L, 1L, 4L)  # "", "Ab", "Escherichia coli", "zeta"
  other <- c(2L, 5L, 7L)      # file order
  expect_identical(ix$tax_id, ascii)
  expect_identical(ix$offset, offset[ascii])
  expect_identical(ix$na_tax_id, other)
  expect_identical(ix$na_offset, offset[other])
  expect_identical(ix$scientific, rep(1L, 4))
  expect_identical(ix$na_scientific, rep(1L, 3))
})

test_that("tax ids are read as strtol reads them, within the field", {
  cases <- data.frame(
    field = c("42", "abc", "12x", "+7", "-3", "2147483647", "2147483648",
      "99999999999", "-2147483647", "-99999999999", "", "0x1A", "- 4", "007"),
    tax_id = c(42L, 0L, 12L, 7L, -3L, 2147483647L, 2147483647L,
      2147483647L, -2147483647L, NA, 0L, 0L, 0L, 7L))
  name <- sprintf("n%02d", seq_len(nrow(cases)))
  ix <- build_index(local_names_dmp(cases$field, name))
  expect_identical(ix$tax_id, cases$tax_id)
})

test_that("the scientific flag needs the class exactly; short lines are skipped", {
  class <- c("scientific name", "Scientific name", "scientific names",
    "scientific nam", "synonym", "scientific  name", "")
  name <- sprintf("c%d", seq_along(class))
  path <- local_names_dmp(seq_along(class), name, class)
  cat("8\t|\tthree\t|\tfields\t|\n", "9\t|\tfive\t|\t\t|\tscientific name\t|\textra\t|\n",
    file = path, append = TRUE, sep = "")
  ix <- build_index(path)
  expect_identical(pool_strings(ix, ix$offset), c(name, "five"))
  expect_identical(ix$scientific, c(1L, 0L, 0L, 0L, 0L, 0L, 0L, 1L))
  expect_identical(ix$tax_id, c(seq_along(class), 9L))
})

test_that("listed classes are left out by their exact bytes", {
  class <- c("scientific name", "synonym", "Synonym", "", "authority", "synonymx")
  name <- sprintf("c%d", seq_along(class))
  path <- local_names_dmp(seq_along(class), name, class)
  cases <- list(
    list(skip = NULL, kept = 1:6),
    list(skip = character(0), kept = 1:6),
    list(skip = "synonym", kept = c(1, 3:6)),
    list(skip = "SYNONYM", kept = 1:6),
    list(skip = "synony", kept = 1:6),
    list(skip = "", kept = c(1:3, 5:6)),
    list(skip = "scientific name", kept = 2:6),
    list(skip = c("synonym", "authority"), kept = c(1, 3, 4, 6)))
  for (case in cases) {
    ix <- build_index(path, case$skip)
    expect_identical(ix$tax_id, as.integer(case$kept), label = deparse(case$skip))
    expect_identical(rawToChar(ix$pool[ix$pool != as.raw(0)]),
      paste(name[case$kept], collapse = ""))
  }
})

test_that("an index with no kept line is six empty integer vectors and an empty pool", {
  empty <- tempfile()
  file.create(empty)
  paths <- list(empty, local_names_dmp(1, "a", "synonym"))
  for (path in paths) {
    ix <- build_index(path, "synonym")
    expect_identical(ix, index_view(list(integer(0), integer(0), integer(0), raw(0),
      integer(0), integer(0), integer(0))))
  }
})

test_that("ASCII names are sorted in name order, equal names in file order", {
  name <- c("abc", "_x", "Ab", "9", "a", "ab", "Abc", "aBC", "{", "[", "~", "",
    "Z", "ab!", "^", "`", "|")
  expected <- c("", "9", "[", "^", "_x", "`", "a", "Ab", "ab", "ab!", "abc", "Abc",
    "aBC", "Z", "{", "|", "~")
  ix <- build_index(local_names_dmp(seq_along(name), name))
  expect_identical(pool_strings(ix, ix$offset), expected)
  expect_identical(ix$tax_id, match(expected, name))
})

test_that("many names sort like the reference order and both lists grow past 1024", {
  set.seed(1)
  ascii <- random_names(3000)
  other <- paste0(random_names(1500), "\u00e9")
  name <- c(ascii, other)[sample(4500)]
  is_ascii <- name %in% ascii
  offset <- pool_offsets(name)
  ix <- build_index(local_names_dmp(seq_along(name), name))

  a <- which(is_ascii)
  ord <- a[name_order(name[a])]
  expect_identical(ix$tax_id, ord)
  expect_identical(ix$offset, offset[ord])
  expect_identical(ix$na_tax_id, which(!is_ascii))
  expect_identical(ix$na_offset, offset[!is_ascii])
  expect_identical(pool_strings(ix, ix$na_offset), name[!is_ascii])
})

test_that("long names that share long starts sort in name order", {
  set.seed(2)
  stem <- strrep("Ab", 2000)
  long <- strrep("x", 3000)
  name <- c(paste0(stem, sample(c("a", "B", "", "c"), 400, replace = TRUE)),
    strrep("a", sample(1:300, 300, replace = TRUE)),
    rep(c(long, paste0(long, "b"), paste0(long, "A"), toupper(long)), c(12, 3, 3, 2)))
  name <- sample(name)
  ix <- build_index(local_names_dmp(seq_along(name), name))
  expect_identical(ix$tax_id, name_order(name))
})

test_that("a NUL inside a name ends it for sorting and lookup; the pool keeps every byte", {
  name <- list(charToRaw("abcdefgh"), c(charToRaw("abcdefg"), as.raw(0), charToRaw("zz")),
    c(charToRaw("ABCDEFGHIJ"), as.raw(0), charToRaw("a")), charToRaw("abcdefghij"),
    charToRaw("abcdefg"))
  ix <- build_index(write_names_dmp_raw(name))
  expect_identical(ix$pool, unlist(lapply(name, function(x) c(x, as.raw(0)))))
  # As texts: abcdefgh, abcdefg, ABCDEFGHIJ, abcdefghij, abcdefg
  expect_identical(ix$tax_id, c(2L, 5L, 1L, 3L, 4L))
  r <- find_in(ix, c("ABCDEFG", "abcdefghij", "abcdefg\001"))
  expect_identical(r, list(c(1L, 4L, NA), c(2L, 5L, NA)))
})

test_that("a name longer than the pool's first capacity is stored whole", {
  long <- paste0(strrep("Bacillus ", 400000), "end")  # 3.4 MiB
  name <- c("a", long, "b")
  ix <- build_index(local_names_dmp(1:3, name))
  expect_length(ix$pool, sum(nchar(name)) + 3)
  expect_identical(ix$tax_id, c(1L, 3L, 2L))
  expect_identical(pool_strings(ix, ix$offset), c("a", "b", long))
})

test_that("unreadable paths raise the reader's errors", {
  missing <- tempfile()
  cases <- list(
    list(path = missing, error = "cannot open the file"),
    list(path = tempdir(), error = "cannot open the file"))
  if (file.exists("/proc/self/mem"))  # reading it at offset 0 fails with EIO
    cases[[3]] <- list(path = "/proc/self/mem", error = "cannot read the file")
  for (case in cases)
    expect_error(build_index(case$path), case$error, fixed = TRUE)
})

test_that("errors in mid-build leave no open file and no memory behind", {
  skip_if_not(file.exists("/proc/self/status"))
  path <- local_names_dmp(1:20000, random_names(20000))
  calls <- list(
    function() build_index(path, 1L),            # R refuses to read skip_classes
    function() build_index(path, list("x")),
    function() build_index("/proc/self/mem"),    # read error
    function() build_index(tempdir()),
    function() build_index(path, "synonym"))     # success
  for (call in calls) try(call(), silent = TRUE)  # warm up
  gc()
  fds <- open_fd_count()
  rss <- proc_status_kib("VmRSS")
  size <- proc_status_kib("VmSize")
  failed <- 0
  for (i in 1:1000) {
    for (call in calls[1:4])
      failed <- failed + inherits(try(call(), silent = TRUE), "try-error")
    if (i %% 10 == 0) calls[[5]]()
  }
  gc()
  expect_identical(failed, 4000)
  expect_identical(open_fd_count(), fds)
  skip_if(nzchar(Sys.getenv("MORVANE_SANITIZED")), "the sanitizer's allocator holds freed memory")
  expect_lt(proc_status_kib("VmRSS") - rss, 50 * 1024)
  expect_lt(proc_status_kib("VmSize") - size, 200 * 1024)
})

test_that("Greengenes: every name, upper-cased, finds a range holding its tax id", {
  path <- shared_dump("greengenes", "names.dmp")
  fields <- strsplit(readLines(path, encoding = "bytes"), "\t|\t", fixed = TRUE)
  tax_id <- as.integer(vapply(fields, `[`, "", 1))
  name <- trimws(vapply(fields, `[`, "", 2), whitespace = "[ \t]")
  ix <- build_index(path)
  ascii <- !grepl("[^ -~]", name, useBytes = TRUE)
  expect_gt(sum(ascii), 3000)
  r <- find_in(ix, toupper(name[ascii]))
  expect_false(anyNA(r[[1]]))
  holds <- mapply(function(first, last, id) id %in% ix$tax_id[first:last],
    r[[1]], r[[2]], tax_id[ascii])
  expect_true(all(holds))
})

test_that("a pool of exactly 2147483647 bytes is indexed and one byte more is refused", {
  skip_if_not(identical(Sys.getenv("MORVANE_TEST_POOL_LIMIT"), "1"),
    "set MORVANE_TEST_POOL_LIMIT=1 to run (needs about 5 GB of memory)")
  skip_if(!nzchar(Sys.which("mkfifo")) || !nzchar(Sys.which("awk")))
  # 32767 names of 65535 bytes and a last one of `last` bytes, each with its
  # NUL: 32767 * 65536 + last + 1 bytes, streamed through a FIFO.
  feed <- function(last) {
    fifo <- tempfile()
    system2("mkfifo", fifo)
    script <- tempfile(fileext = ".sh")
    writeLines(c(
      "pad=$(head -c 65527 /dev/zero | tr '\\0' a)",
      sprintf(paste0("awk -v pad=\"$pad\" -v last=%d 'BEGIN {",
        " for (i = 0; i < 32767; i++) printf \"%%d\\t|\\t%%08d%%s\\t|\\t\\t|\\tx\\t|\\n\", i, i, pad;",
        " printf \"0\\t|\\tz%%s\\t|\\t\\t|\\tx\\t|\\n\", substr(pad pad, 1, last - 1) }' > %s"),
        last, shQuote(fifo))), script)
    system2("sh", script, wait = FALSE)
    fifo
  }
  fds <- open_fd_count()
  ix <- build_index(feed(65534))
  expect_identical(length(ix$pool), 2147483647L)
  expect_identical(length(ix$tax_id), 32768L)
  expect_identical(ix$offset[32768], 2147418112L)
  expect_identical(ix$pool[2147483647], as.raw(0))
  rm(ix)
  gc()
  expect_error(build_index(feed(65535)), "names.dmp is too large to index", fixed = TRUE)
  expect_identical(open_fd_count(), fds)
})

# Lookup --------------------------------------------------------------------

lookup_fixture <- function() {
  name <- c("abc", "Abc", "x y", "ABC", "ab", "[", "{", "^", "~", "NA", "", "caf\u00e9",
    "AB", "", "abcd e", "zz")
  build_index(local_names_dmp(seq_along(name), name))
}

test_that("queries find the equal range of their name, ignoring A-Z case only", {
  ix <- lookup_fixture()
  latin1 <- "caf\xe9"
  Encoding(latin1) <- "latin1"
  cases <- list(
    list(q = "abc", found = c("abc", "Abc", "ABC")),
    list(q = "ABC", found = c("abc", "Abc", "ABC")),
    list(q = "aBc", found = c("abc", "Abc", "ABC")),
    list(q = "ab", found = c("ab", "AB")),
    list(q = "a", found = NULL),            # a prefix of names
    list(q = "abcd", found = NULL),         # a name with more after it
    list(q = " abc", found = NULL),
    list(q = "abc ", found = NULL),
    list(q = "ABCD E", found = "abcd e"),
    list(q = "X Y", found = "x y"),
    list(q = "[", found = "["),
    list(q = "{", found = "{"),
    list(q = "^", found = "^"),
    list(q = "~", found = "~"),
    list(q = "", found = c("", "")),
    list(q = "na", found = "NA"),
    list(q = NA_character_, found = NULL),  # missing, not the letters N and A
    list(q = "caf\u00e9", found = NULL),    # non-ASCII names are not searched
    list(q = "CAF\u00c9", found = NULL),
    list(q = latin1, found = NULL),
    list(q = "zz", found = "zz"),
    list(q = "zzz", found = NULL),
    list(q = "0", found = NULL))
  queries <- vapply(cases, `[[`, "", "q")
  r <- find_in(ix, queries)
  expect_length(r, 2)
  expect_null(names(r))
  for (k in seq_along(cases)) {
    label <- encodeString(queries[k], quote = "'")
    if (is.null(cases[[k]]$found)) {
      expect_identical(c(r[[1]][k], r[[2]][k]), c(NA_integer_, NA_integer_), label = label)
    } else {
      expect_identical(pool_strings(ix, ix$offset[r[[1]][k]:r[[2]][k]]), cases[[k]]$found,
        label = label)
    }
  }
  # A large batch is searched in another order; every answer stays the same.
  set.seed(3)
  pick <- sample(length(queries), 5000, replace = TRUE)
  expect_identical(find_in(ix, queries[pick]), list(r[[1]][pick], r[[2]][pick]))
})

test_that("ranges agree with the reference on random names, in small and large batches", {
  set.seed(4)
  name <- random_names(4000)
  ix <- build_index(local_names_dmp(seq_along(name), name))
  key <- fold_ascii(pool_strings(ix, ix$offset))
  flip <- function(x) {
    chars <- strsplit(x, "")[[1]]
    up <- runif(length(chars)) < 0.5
    chars[up] <- toupper(chars[up])
    paste(chars, collapse = "")
  }
  queries <- c(vapply(sample(name, 4500, replace = TRUE), flip, "", USE.NAMES = FALSE),
    random_names(1500))
  queries <- sample(queries)
  first <- match(fold_ascii(queries), key)
  last <- length(key) + 1L - match(fold_ascii(queries), rev(key))
  expect_true(any(is.na(first)))
  for (m in c(300, length(queries))) {
    expect_identical(find_in(ix, queries[1:m]), list(first[1:m], last[1:m]))
  }
})

test_that("empty offsets find nothing and empty queries give empty vectors", {
  ix <- lookup_fixture()
  none <- morvane:::native_find_names(raw(0), integer(0), c("abc", "", NA))
  expect_identical(none, list(rep(NA_integer_, 3), rep(NA_integer_, 3)))
  none <- morvane:::native_find_names(raw(0), integer(0), rep("abc", 5000))
  expect_identical(none, list(rep(NA_integer_, 5000), rep(NA_integer_, 5000)))
  expect_identical(find_in(ix, character(0)), list(integer(0), integer(0)))
})

# Pool strings --------------------------------------------------------------

test_that("pool strings run from an offset to the next NUL, marked UTF-8", {
  name <- c("alpha", "", "caf\u00e9")
  ix <- build_index(local_names_dmp(1:3, name))  # pool: alpha\0 \0 caf\xc3\xa9\0
  cases <- data.frame(
    offset = c(NA, 0L, 2L, 5L, 6L, 7L, 0L, 10L),
    text = c(NA, "alpha", "pha", "", "", "caf\u00e9", "alpha", "\u00e9"))
  s <- pool_strings(ix, cases$offset)
  expect_identical(s, cases$text)
  expect_identical(Encoding(s[6]), "UTF-8")
  expect_identical(charToRaw(s[6]), charToRaw(enc2utf8("caf\u00e9")))
  expect_identical(pool_strings(ix, integer(0)), character(0))
})

# The dump reader: lines, fields, cells and the two-pass column reader.

skip_if_not_installed("withr")

test_that("lines end at LF, lose their trailing CRs, and blank lines are no rows", {
  cases <- list(
    list("", character()),
    list("\r\n\r\r\n\n\r", character()),
    list("a\nb", c("a", "b")),
    list("a\r\r\r\n\r\n\n\nb\r", c("a", "b")),
    list("\n\na\n", "a"),
    list("x\r\ry", "x\r\ry"),
    list("a\rb\n", "a\rb"),
    list("a\n\nb\r\n", c("a", "b")),
    list("  \n\t\n", c("", ""))  # spaces or tabs only: a row with one empty field
  )
  for (case in cases) {
    f <- local_dmp_file(case[[1]])
    expect_identical(dmp_read(f, 2), list(case[[2]]), info = encodeString(case[[1]]))
  }
})

test_that("lines are cut at TAB '|' TAB into trimmed fields", {
  # Each line, read as six character columns, against its fields; fields that
  # a line lacks read as "".
  cases <- list(
    list("1\t|\tall\t|\t\t|\tsynonym\t|", c("1", "all", "", "synonym")),
    list("a\t|\t", c("a", "")),
    list("a\t|\t\t|", c("a", "")),
    list("\t|\t", c("", "")),
    list("\t|", ""),
    list("x\t|\t|", "x\t|"),  # the terminator goes once
    list("a\t|b", "a\t|b"),
    list("a\t|\t|\tb", c("a", "|\tb")),
    list("a\t|\tb\t| ", c("a", "b\t|")),
    list("  a b \t", "a b"),
    list("\ra\r\t|\t\vb\f", c("\ra\r", "\vb\f")),
    list("a\t|\t\t|\t\t|\t\t|\t\t|\tf\t|", c("a", "", "", "", "", "f"))
  )
  for (case in cases) {
    f <- local_dmp_file(case[[1]], "\n")
    want <- c(case[[2]], rep("", 6 - length(case[[2]])))
    expect_identical(dmp_read(f, rep(2, 6)), as.list(want), info = encodeString(case[[1]]))
  }
})

test_that("type codes select, type and skip field positions", {
  two <- "1\t|\tall\t|\t\t|\tsynonym\t|\n2\t|\tBacteria\t|\tBacteria <bacteria>\t|\tscientific name\t|\n"
  short <- "1\t|\tall\t|\t\t|\tsynonym\t|\n2\t|\tBacteria\t|\n"
  abc <- "a\t|\tb\t|\tc"
  cases <- list(
    list(two, c(1, 2, 2, 2), list(1:2, c("all", "Bacteria"), c("", "Bacteria <bacteria>"),
      c("synonym", "scientific name"))),
    list(short, c(1, 0, 2, 1, 2), list(1:2, c("", ""), c(NA_integer_, NA), c("", ""))),
    list(abc, c(-1, 2, 2), list("b", "c")),
    list(abc, c(NA, 3, 99), list("b", "c")),
    list(abc, c(0, 2), list("b")),  # the last selected field ends at its separator
    list(abc, c(0, 0), list()),
    list(abc, integer(), list()),
    list("", c(1, 2, 0), list(integer(), character())),
    list("\n\r\n", c(1, 2), list(integer(), character())),
    list("\t|\n  \n", c(1, 2), list(c(NA_integer_, NA), c("", ""))),
    list("x\t|\tNA", c(2, 2), list("x", "NA")),  # character columns hold no NA
    list("12", 1, list(12L))  # a last line without LF
  )
  for (case in cases) {
    f <- local_dmp_file(case[[1]])
    expect_identical(dmp_read(f, case[[2]]), case[[3]],
      info = paste(encodeString(case[[1]]), deparse(case[[2]])))
  }
})

test_that("integer cells are whole base-10 numbers saturated to 32 bits", {
  cases <- list(
    c("12", 12), c(" 34 ", 34), c("+5", 5), c("-7", -7), c("0012", 12), c("-0", 0),
    c("\r12", 12), c("\v\f7", 7), c("2147483647", 2147483647),
    c("2147483648", 2147483647), c("99999999999999999999999", 2147483647),
    c("-2147483647", -2147483647), c("-2147483648", NA), c("-2147483649", NA),
    c("-99999999999999999999999", NA),
    c("1e3", NA), c("x", NA), c("1 2", NA), c("12\r", NA), c("12x", NA), c("+", NA),
    c("-", NA), c("+-1", NA), c(" + 1", NA), c("0x1A", NA), c("", NA)
  )
  fields <- vapply(cases, `[`, "", 1)
  want <- as.integer(vapply(cases, `[`, "", 2))
  f <- local_dmp_file(paste0("r\t|\t", fields, "\t|\n", collapse = ""), "missing\t|\n")
  expect_identical(dmp_read(f, c(0, 1)), list(c(want, NA)))
})

test_that("a field is read from its own bytes only", {
  # The first line and its LF fill the 1 MiB buffer exactly; the second line is
  # then read to the front of the buffer, right before the first line's
  # leftover digits.
  f <- local_dmp_file(strrep("9", 1048575), "\n12")
  expect_identical(dmp_read(f, 1), list(c(2147483647L, 12L)))
  f <- local_dmp_file("zz|\t", strrep("z", 1048571), "\na\t")
  expect_identical(dmp_read(f, c(2, 2))[[2]], c("", ""))
})

test_that("lines longer than the buffer are read whole", {
  for (size in c(1048576, 1048577, 3 * 1048576, 8 * 1048576 + 5)) {
    long <- strrep("a", size)
    f <- local_dmp_file("1\t|\tx\n2\t|\t", long, "\t|\t7\n3\t|\ty\n4\t|\t", long)
    got <- dmp_read(f, c(1, 2, 1))
    expect_identical(got[[1]], 1:4, info = size)
    expect_identical(got[[2]][c(1, 3)], c("x", "y"), info = size)
    expect_equal(nchar(got[[2]][c(2, 4)]), c(size, size), info = size)
    expect_identical(got[[3]], c(NA, 7L, NA, NA), info = size)
  }
  f <- local_dmp_file(strrep("b", 1048576))  # unterminated, exactly the buffer
  expect_identical(nchar(dmp_read(f, 2)[[1]]), 1048576L)
})

test_that("character cells are the field's bytes, declared UTF-8", {
  e_acute <- as.raw(c(0xc3, 0xa9))
  f <- local_dmp_file("1\t|\t", e_acute, "t", e_acute, "\t|\n2\t|\t", as.raw(0xff), "\t|\n3\t|\tplain\n")
  got <- dmp_read(f, c(0, 2))[[1]]
  expect_identical(lapply(got, charToRaw),
    list(c(e_acute, charToRaw("t"), e_acute), as.raw(0xff), charToRaw("plain")))
  expect_identical(Encoding(got), c("UTF-8", "UTF-8", "unknown"))
  # Repeated fields come back as the same strings, whatever the rows before
  # held: equal, empty, or other values, more of them than are kept at hand.
  values <- c("syn", "syn", "", "syn", "sy", "sy", "a", "b", "c", "d", "e", "syn", "b", "sy")
  f <- local_dmp_file(paste0(seq_along(values), "\t|\t", values, "\n", collapse = ""))
  expect_identical(dmp_read(f, c(1, 2)), list(seq_along(values), values))
})

test_that("a NUL byte is data, and fails only in a character cell", {
  f <- local_dmp_file("1\t|\ta", as.raw(0), "b\t|\n")
  expect_identical(dmp_read(f, 1), list(1L))
  expect_error(dmp_read(f, c(1, 2)), "nul")
})

test_that("files that cannot be opened or read raise errors", {
  expect_error(dmp_read(tempfile(), integer()), "^cannot open the file$")
  expect_error(dmp_read(tempdir(), integer()), "^cannot open the file$")
  expect_error(dmp_read(tempdir(), c(1, 2)), "^cannot open the file$")
  skip_on_os(c("windows", "mac", "solaris"))
  # Reading the process's memory from address 0 fails with EIO.
  expect_error(dmp_read("/proc/self/mem", 2), "^cannot read the file$")
  expect_error(dmp_read("/proc/self/mem", integer()), "^cannot read the file$")
  # A pipe is read through once, but cannot go back for the second pass.
  code <- "cat(tryCatch(morvane:::native_dmp_read('/dev/stdin', 2L), error = conditionMessage))"
  expect_identical(rscript_lines(code, input_command = "printf 'a\\n'"), "cannot read the file")
})

test_that("a failed read releases the file and the buffer", {
  skip_if_not(dir.exists("/proc/self/fd"))
  # The bad line comes last, after a line that makes the buffer grow, so that
  # a leaked buffer would be large and touched.
  long <- paste0(strrep("a", 1100000), "\n")
  f <- local_dmp_file(long, "2\t|\tx\t|\tbad", as.raw(0), "\n")
  good <- local_dmp_file(long, "3\t|\tx\t|\tgood\n")
  sanitized <- nzchar(Sys.getenv("MORVANE_SANITIZED"))
  calls <- if (sanitized) 100 else 1000
  expect_error(dmp_read(f, c(1, 0, 2)), "nul")
  expect_error(dmp_read("/proc/self/mem", 2), "cannot read")
  gc()
  fds <- open_fd_count()
  rss <- proc_status_kib("VmRSS")
  for (i in seq_len(calls)) {
    try(dmp_read(f, c(1, 0, 2)), silent = TRUE)
    try(dmp_read("/proc/self/mem", 2), silent = TRUE)
  }
  gc()
  expect_identical(open_fd_count(), fds)
  # A leaked buffer would keep 2 MiB of touched pages per call. The sanitizer's
  # allocator keeps freed memory in quarantine, so only fds count there.
  if (!sanitized) expect_lt(proc_status_kib("VmRSS") - rss, 32 * 1024)
  expect_identical(dmp_read(good, c(1, 0, 2)), list(c(NA, 3L), c("", "good")))
})

test_that("a file that changes between the two passes fills exactly the first count of rows", {
  skip_on_os(c("windows", "mac", "solaris"))
  cc <- Sys.which("cc")
  skip_if(!nzchar(cc), "no C compiler")
  # The file is rewritten while the reader seeks back to its start for the
  # second pass, by a preloaded library that wraps fseek.
  dir <- withr::local_tempdir()
  writeLines(c(
    "#define _GNU_SOURCE",
    "#include <dlfcn.h>",
    "#include <stdio.h>",
    "#include <stdlib.h>",
    "#include <sys/stat.h>",
    "int fseek(FILE *f, long off, int whence) {",
    "  int (*real)(FILE *, long, int) = (int (*)(FILE *, long, int)) dlsym(RTLD_NEXT, \"fseek\");",
    "  const char *target = getenv(\"SHIM_TARGET\"), *source = getenv(\"SHIM_SOURCE\");",
    "  struct stat a, b;",
    "  if (target && source && fstat(fileno(f), &a) == 0 && stat(target, &b) == 0 &&",
    "      a.st_ino == b.st_ino && a.st_dev == b.st_dev) {",
    "    FILE *in = fopen(source, \"rb\"), *out = fopen(target, \"wb\");",
    "    int c;",
    "    while ((c = fgetc(in)) != EOF) fputc(c, out);",
    "    fclose(in);",
    "    fclose(out);",
    "  }",
    "  return real(f, off, whence);",
    "}"), file.path(dir, "shim.c"))
  shim <- file.path(dir, "shim.so")
  status <- system2(cc, c("-shared", "-fPIC", "-o", shim, file.path(dir, "shim.c"), "-ldl"))
  skip_if(status != 0, "cannot build the fseek wrapper")
  read_changed <- function(before, after) {
    target <- file.path(dir, "target.dmp")
    writeLines(before, target)
    writeLines(after, file.path(dir, "source.dmp"))
    out <- file.path(dir, "out.rds")
    unlink(out)
    code <- sprintf("saveRDS(morvane:::native_dmp_read('%s', c(1L, 2L)), '%s')", target, out)
    rscript_lines(code, env = c(
      paste0("LD_PRELOAD=", shQuote(trimws(paste(Sys.getenv("LD_PRELOAD"), shim)))),
      paste0("SHIM_TARGET=", shQuote(target)),
      paste0("SHIM_SOURCE=", shQuote(file.path(dir, "source.dmp")))))
    readRDS(out)
  }
  lines <- paste0(1:6, "\t|\tn", 1:6)
  expect_identical(read_changed(lines[1:3], lines), list(1:3, paste0("n", 1:3)))
  expect_identical(read_changed(lines, lines[1:2]),
    list(c(1:2, rep(NA, 4)), c("n1", "n2", rep("", 4))))
})

test_that("real dumps read as data.table::fread reads them", {
  dir <- shared_dump()
  skip_if_not_installed("data.table")
  files <- list.files(dir, pattern = "\\.dmp$", recursive = TRUE, full.names = TRUE)
  expect_gt(length(files), 0)
  for (f in files) {
    ref <- data.table::fread(f, sep = "\t", quote = "", header = FALSE,
      colClasses = "character", na.strings = NULL, strip.white = TRUE)
    columns <- unname(as.list(ref))
    bars <- seq(2, length(columns), by = 2)
    expect_true(all(unlist(columns[bars]) == "|"), info = f)
    fields <- columns[-bars]
    expect_identical(dmp_read(f, rep(2, length(fields))), fields, info = f)
    expect_identical(dmp_read(f, 1), list(as.integer(fields[[1]])), info = f)
  }
})

test_that("a character field too long for an R string is an error that releases the reader", {
  skip_if_not(identical(Sys.getenv("MORVANE_TEST_HUGE"), "1"), "set MORVANE_TEST_HUGE=1")
  f <- withr::local_tempfile()
  con <- file(f, "wb")
  writeBin(charToRaw("1\t|\t"), con)
  chunk <- rep(as.raw(0x61), 2^26)
  for (i in 1:32) writeBin(chunk, con)  # 2^31 bytes
  writeBin(charToRaw("\t|\tend\n2\t|\tb\n"), con)
  close(con)
  rm(chunk)
  fds <- open_fd_count()
  expect_error(dmp_read(f, c(1, 2)), "too long")
  expect_identical(open_fd_count(), fds)
  expect_identical(dmp_read(f, c(1, 1, 2)), list(1:2, c(NA_integer_, NA), c("end", "")))
})

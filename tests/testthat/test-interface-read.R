test_that("read_dmp() reads the sample names.dmp into named, typed columns", {
  file <- sample_file("names.dmp")
  d <- read_dmp(file, c("integer", "character", "skip", "character"),
    col_names = c("tax_id", "name", "class"))
  expect_s3_class(d, "data.frame")
  expect_identical(names(d), c("tax_id", "name", "class"))
  expect_identical(dim(d), c(31L, 3L))
  expect_identical(d$tax_id[1:4], c(1L, 1L, 131567L, 2L))
  expect_identical(d$class[2], "synonym")
  expect_identical(d$name[31], "B\u00e4ckerhefe")
  expect_identical(Encoding(d$name[31]), "UTF-8")
  # the same types as codes, with the default column names
  d2 <- read_dmp(file, c(1, 2, 0, 2))
  expect_identical(names(d2), c("V1", "V2", "V3"))
  expect_identical(unname(as.list(d2)), unname(as.list(d)))
  expect_identical(read_dmp(file, 2L)$V1, as.character(d$tax_id))
})

test_that("read_dmp() rejects bad arguments before reading", {
  file <- sample_file("names.dmp")
  cases <- list(
    list(file = 1, types = 1, col_names = NULL, error = "`file` must be a single file path"),
    list(file = c(file, file), types = 1, col_names = NULL, error = "`file` must be a single"),
    list(file = NA_character_, types = 1, col_names = NULL, error = "`file` must be a single"),
    list(file = "", types = 1, col_names = NULL, error = "`file` must be a single"),
    list(file = tempfile(), types = 1, col_names = NULL, error = "`file` names a file that does not exist"),
    list(file = tempdir(), types = 1, col_names = NULL, error = "`file` names a directory"),
    list(file = file, types = "chr", col_names = NULL, error = "unknown: \"chr\""),
    list(file = file, types = c("integer", NA), col_names = NULL, error = "unknown: \"NA\""),
    list(file = file, types = c(1, 3), col_names = NULL, error = "`types` must hold the codes"),
    list(file = file, types = -1, col_names = NULL, error = "`types` must hold the codes"),
    list(file = file, types = 1.5, col_names = NULL, error = "`types` must hold whole numbers"),
    list(file = file, types = c(1, NA), col_names = NULL, error = "`types` must not contain NA"),
    list(file = file, types = TRUE, col_names = NULL, error = "`types` must be a character vector of field types"),
    list(file = file, types = factor("integer"), col_names = NULL, error = "not a factor"),
    list(file = file, types = list(1), col_names = NULL, error = "`types` must be"),
    list(file = file, types = character(0), col_names = NULL, error = "`types` must keep at least one field"),
    list(file = file, types = c(0, 0), col_names = NULL, error = "`types` must keep at least one field"),
    list(file = file, types = c(1, 0, 2), col_names = "a", error = "`col_names` must name the 2 kept fields, not 1"),
    list(file = file, types = c(1, 2), col_names = c("a", NA), error = "`col_names` must not contain NA"),
    list(file = file, types = c(1, 2), col_names = c("a", "a"), error = "duplicated names: \"a\""),
    list(file = file, types = c(1, 2), col_names = c("a", ""), error = "must not contain empty names"),
    list(file = file, types = c(1, 2), col_names = 1:2, error = "`col_names` must be a character vector")
  )
  for (case in cases) {
    expect_error(read_dmp(case$file, case$types, case$col_names), case$error,
      fixed = TRUE, info = deparse(case[1:3]), class = "morvane_error_argument")
  }
})

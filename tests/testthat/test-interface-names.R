# A small names.dmp with the cases the lookup must tell apart: names equal but
# for letter case, one name shared by several taxa, non-ASCII names equal or
# equal but for case, the name "NA", and a taxon with two scientific names.
local_fixture_index <- function(env = parent.frame()) {
  name_index(local_names_dmp(
    tax_id = c(10, 11, 12, 13, 14, 15, 16, 20, 20, 21),
    name = c("Abc", "abc", "Zo\u00e9", "Zo\u00e9", "zo\u00e9", "ABC", "NA",
      "Zeta", "Alpha", "only a synonym"),
    class = c("scientific name", "synonym", "scientific name", "common name",
      "synonym", "synonym", "scientific name", "scientific name",
      "scientific name", "synonym"),
    env = env))
}

test_that("name_index() indexes the sample names.dmp", {
  file <- sample_file("names.dmp")
  index <- name_index(file)
  expect_s3_class(index, "morvane_name_index")
  expect_identical(length(index), 31L)
  expect_output(print(index),
    "<morvane_name_index> 31 names (30 ASCII, 1 non-ASCII), name pool of", fixed = TRUE)
  expect_identical(length(name_index(file, skip_classes = c("authority", "synonym"))),
    31L - 2L - 3L)
  expect_identical(length(name_index(file, skip_classes = character(0))), 31L)
})

test_that("an empty names.dmp gives an empty index that finds nothing", {
  path <- withr::local_tempfile()
  file.create(path)
  index <- name_index(path)
  expect_identical(length(index), 0L)
  expect_output(print(index), "0 names (0 ASCII, 0 non-ASCII), name pool of 0 bytes",
    fixed = TRUE)
  copy <- tampered_index(index, identity)
  expect_identical(find_taxa(copy, c("a", NA))$tax_id, c(NA_integer_, NA))
  expect_identical(taxon_names(copy, 1:2), c(NA_character_, NA))
})

test_that("find_taxa() finds names in any ASCII letter case, non-ASCII names exactly", {
  index <- name_index(sample_file("names.dmp"))
  found <- find_taxa(index, c("escherichia COLI", "HUMAN", "B\u00e4ckerhefe",
    "b\u00e4ckerhefe", "no such taxon", NA, "e. coli", " Homo", ""))
  expect_identical(found, data.frame(
    query = c("escherichia COLI", "HUMAN", "B\u00e4ckerhefe", "b\u00e4ckerhefe",
      "no such taxon", NA, "e. coli", " Homo", ""),
    tax_id = c(562L, 9606L, 4932L, NA, NA, NA, 562L, NA, NA),
    name = c("Escherichia coli", "human", "B\u00e4ckerhefe", NA, NA, NA, "E. coli",
      NA, NA),
    scientific = c(TRUE, FALSE, FALSE, NA, NA, NA, FALSE, NA, NA)))
  expect_identical(find_taxa(index, character(0)), data.frame(query = character(0),
    tax_id = integer(0), name = character(0), scientific = logical(0)))
  expect_identical(find_taxa(index, "Salmonella choleraesuis")$tax_id, NA_integer_)
})

test_that("find_taxa() gives every match, in query order, then index order", {
  index <- local_fixture_index()
  found <- find_taxa(index, c("Zo\u00e9", "aBC", NA, "na", "zo\u00e9", "Zo\u00e9", "zoe"))
  expect_identical(found$query, c("Zo\u00e9", "Zo\u00e9", rep("aBC", 3), NA, "na",
    "zo\u00e9", "Zo\u00e9", "Zo\u00e9", "zoe"))
  expect_identical(found$tax_id, c(12L, 13L, 10L, 11L, 15L, NA, 16L, 14L, 12L, 13L, NA))
  expect_identical(found$name, c("Zo\u00e9", "Zo\u00e9", "Abc", "abc", "ABC", NA, "NA",
    "zo\u00e9", "Zo\u00e9", "Zo\u00e9", NA))
  expect_identical(found$scientific, c(TRUE, FALSE, TRUE, FALSE, FALSE, NA, TRUE,
    FALSE, TRUE, FALSE, NA))
  # the same name declared latin1, or as bytes, finds the UTF-8 name
  latin1 <- iconv("Zo\u00e9", "UTF-8", "latin1")
  bytes <- "Zo\u00e9"
  Encoding(bytes) <- "bytes"
  expect_identical(Encoding(latin1), "latin1")
  expect_identical(find_taxa(index, c(latin1, bytes))$tax_id, c(12L, 13L, 12L, 13L))
})

test_that("taxon_names() gives the first scientific name of each tax id", {
  index <- name_index(sample_file("names.dmp"))
  expect_identical(taxon_names(index, c(562, 9606, 4932, NA, 123456789, 1224)),
    c("Escherichia coli", "Homo sapiens", "Saccharomyces cerevisiae", NA, NA,
      "Pseudomonadota"))
  expect_identical(taxon_names(index, integer(0)), character(0))
  fixture <- local_fixture_index()
  # 20 has two scientific names: the first in the file, not in name order
  expect_identical(taxon_names(fixture, c(20L, 12L, 21L, 14L, 16L, 0L)),
    c("Zeta", "Zo\u00e9", NA, NA, "NA", NA))
})

test_that("the binary search of taxon_names() agrees with match()", {
  set.seed(42)
  for (n in c(0, 1, 2, 3, 7, 64, 1000)) {
    table <- sort(sample(-50:5000, n))
    x <- c(sample(-60:5010, 300, replace = TRUE), table, NA, .Machine$integer.max,
      -.Machine$integer.max)
    expect_identical(sorted_position(x, table), match(x, table), info = n)
  }
})

test_that("every name of the Greengenes names.dmp finds its own tax id", {
  file <- shared_dump("greengenes", "names.dmp")
  dmp <- read_dmp(file, c("integer", "character", "skip", "character"),
    c("tax_id", "name", "class"))
  index <- name_index(file)
  expect_identical(length(index), nrow(dmp))
  upper <- chartr("abcdefghijklmnopqrstuvwxyz", "ABCDEFGHIJKLMNOPQRSTUVWXYZ", dmp$name)
  found <- find_taxa(index, upper)
  expect_false(anyNA(found$tax_id))
  expect_true(all(paste(upper, dmp$tax_id) %in% paste(found$query, found$tax_id)))
  expect_identical(toupper(found$name), toupper(found$query))
  sci <- dmp[dmp$class == "scientific name" & !duplicated(dmp$tax_id), ]
  expect_identical(taxon_names(index, sci$tax_id), sci$name)
})

test_that("name_index(), find_taxa() and taxon_names() reject bad arguments", {
  file <- sample_file("names.dmp")
  index <- name_index(file)
  cases <- list(
    list(quote(name_index(c(file, file))), "`file` must be a single file path"),
    list(quote(name_index(tempdir())), "`file` names a directory"),
    list(quote(name_index(file, skip_classes = NA_character_)), "`skip_classes` must not contain NA"),
    list(quote(name_index(file, skip_classes = 1)), "`skip_classes` must be a character vector or NULL"),
    list(quote(find_taxa(index, 562)), "`names` must be a character vector"),
    list(quote(find_taxa(index, NULL)), "`names` must be a character vector"),
    list(quote(find_taxa(index, factor("Homo"))), "`names` must be a character vector"),
    list(quote(find_taxa(index, list("Homo"))), "`names` must be a character vector"),
    list(quote(find_taxa(list(), "Homo")), "`index` must be a name index made by name_index()"),
    list(quote(find_taxa(unclass(index), "Homo")), "`index` must be a name index"),
    list(quote(find_taxa(file, "Homo")), "`index` must be a name index"),
    list(quote(taxon_names(index, "562")), "`tax_ids` must be a vector of whole numbers"),
    list(quote(taxon_names(index, 562.5)), "`tax_ids` must hold whole numbers only"),
    list(quote(taxon_names(index, 2^31)), "`tax_ids` must hold values from"),
    list(quote(taxon_names(index, TRUE)), "`tax_ids` must be a vector of whole numbers"),
    list(quote(taxon_names(NULL, 562)), "`index` must be a name index")
  )
  for (case in cases) {
    expect_error(eval(case[[1]]), case[[2]], fixed = TRUE, info = deparse(case[[1]]))
  }
})

test_that("a name index cannot be changed, and a changed copy is refused", {
  index <- name_index(sample_file("names.dmp"))
  expect_error(assign("pool", raw(0), envir = index$data), "locked binding")
  expect_error(index$data$offset[1] <- 1e6L, "locked binding")
  expect_error(assign("extra", 1, envir = index$data), "locked environment")

  change <- list(
    "offsets outside the name pool" = function(f) {
      f$offset[3] <- length(f$pool)
      f
    },
    "offsets outside the name pool" = function(f) {
      f$na_offset[1] <- -1L
      f
    },
    "offsets outside the name pool" = function(f) {
      f$offset[1] <- NA
      f
    },
    "does not end in NUL" = function(f) {
      f$pool <- f$pool[-length(f$pool)]
      f
    },
    "`offset` is not a plain integer vector" = function(f) {
      f$offset <- as.double(f$offset)
      f
    },
    "`pool` is not a plain raw vector" = function(f) {
      f$pool <- rawToChar(f$pool[f$pool != 0], multiple = TRUE)
      f
    },
    "differ in length" = function(f) {
      f$tax_id <- f$tax_id[-1]
      f
    },
    "flags other than 0 and 1" = function(f) {
      f$scientific[1] <- 2L
      f
    },
    "not in name order" = function(f) {
      f$offset <- rev(f$offset)
      f
    },
    "lookup tables do not match" = function(f) {
      f$sci_offset <- rev(f$sci_offset)
      f
    },
    "lookup tables do not match" = function(f) {
      f$na_name <- "Backerhefe"
      f
    },
    "fields have changed" = function(f) {
      f$na_name <- NULL
      f
    },
    "fields have changed" = function(f) {
      f$extra <- 1
      f
    }
  )
  for (i in seq_along(change)) {
    bad <- tampered_index(index, change[[i]])
    for (call in list(function(x) find_taxa(x, "Homo"), function(x) taxon_names(x, 1),
      length, print)) {
      expect_error(call(bad), names(change)[i], fixed = TRUE, info = i)
    }
  }
  # an unchanged copy passes the full check once and is then sealed
  copy <- tampered_index(index, identity)
  expect_identical(find_taxa(copy, "homo"), find_taxa(index, "homo"))
  expect_true(environmentIsLocked(copy$data))
})

test_that("a name index saved and read back is checked once, then used", {
  index <- name_index(sample_file("names.dmp"))
  path <- withr::local_tempfile(fileext = ".rds")
  saveRDS(index, path)
  restored <- readRDS(path)
  # the restored copy does not carry this session's seal until it is checked
  expect_false(identical(parent.env(restored$data), index_seal))
  queries <- c("HOMO SAPIENS", "B\u00e4ckerhefe", "none")
  expect_identical(find_taxa(restored, queries), find_taxa(index, queries))
  expect_identical(parent.env(restored$data), index_seal)
  expect_identical(taxon_names(restored, 562), "Escherichia coli")
})

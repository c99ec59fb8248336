# A small names.dmp with the cases the lookup must tell apart: names equal but
# for letter case, one name shared by several taxa, non-ASCII names equal or
# equal but for case, the name "NA", and a taxon with two scientific names.
local_fixture_index <- function(env = parent.frame()) {
  name_index(local_names_dmp(
    tax_id = c(10, 11, 12, 13, 14, 15, 16, 20, 20, 21),
    name = c("Abc", "abc", "Zo\u00e9", "Zo\u00e9", "zo\u00e9", "ABC", "NA",
      "Zeta", "Alpha", "only a synonym"),
    class = c("scientific name", "synonym", "scientific name", "common name",
      "synonym", "scientific name", "scientific name", "scientific name",
      "scientific name", "synonym"),
    env = env))
}

# A taxdump around a name index, as read_taxdump() makes it, with 9 merged
# into 562.
fake_taxdump <- function(index) {
  structure(list(taxonomy = NULL, names = index,
    merged = data.frame(old_tax_id = 9L, new_tax_id = 562L), deleted = integer(0),
    source = "test"), class = "morvane_taxdump")
}

test_that("name_index() indexes the sample names.dmp", {
  file <- sample_file("names.dmp")
  index <- name_index(file)
  expect_s3_class(index, "morvane_name_index")
  expect_output(print(index),
    "<morvane_name_index> 31 names (30 ASCII, 1 non-ASCII), name pool of", fixed = TRUE)
  expect_output(print(name_index(file, skip_classes = c("authority", "synonym"))),
    "<morvane_name_index> 26 names", fixed = TRUE)
  expect_output(print(name_index(file, skip_classes = character(0))),
    "<morvane_name_index> 31 names", fixed = TRUE)
})

test_that("skip_classes that the file does not hold are named in one warning", {
  # Over a MiB of scientific names and synonyms first, then an authority
  # written with blanks around it, which the builder trims: the class is
  # found past the head of the file.
  n <- 30000L
  file <- local_names_dmp(c(seq_len(n), 1:2, 3L), c(paste("Taxon", seq_len(n)),
    "Syn a", "Syn b", "Auth c"),
    c(rep("scientific name", n), "synonym", "synonym", " authority "))
  expect_gt(file.size(file), 1048576)
  count <- function(index) length(index$offset) + length(index$na_offset)
  all <- count(name_index(file))
  cases <- list(
    # skip_classes, the classes named in the warning (NULL: none), names left out
    list("synonym", NULL, 2L),
    list("authority", NULL, 1L),
    list(c("synonym", "authority", "scientific name"), NULL, all),
    list("synonyms", "synonyms", 0L),
    list(c("Authority", "synonym", "Authority", "common name"),
      c("Authority", "common name"), 2L))
  for (case in cases) {
    info <- paste(case[[1]], collapse = ", ")
    w <- NULL
    index <- withCallingHandlers(name_index(file, skip_classes = case[[1]]),
      morvane_warning_skip_classes = function(cnd) {
        w <<- cnd
        invokeRestart("muffleWarning")
      })
    expect_identical(w$classes, case[[2]], info = info)
    expect_identical(all - count(index), case[[3]], info = info)
  }
  expect_warning(name_index(file, skip_classes = "Synonym"),
    "\"Synonym\".*the file holds \"authority\", \"scientific name\", \"synonym\"\\.$",
    class = "morvane_warning_skip_classes")
  # read_taxdump() passes them on.
  expect_warning(read_taxdump(local_dump_dir(), skip_classes = "authorities"),
    class = "morvane_warning_skip_classes")
})

test_that("names whose tax id field holds no tax id are named in one warning and kept", {
  cases <- list(
    # tax id fields, the values the warning counts (none: no warning)
    list(c("1", "2", "3"), integer(0)),
    list(c("1", "x2", "3"), 0L),
    list(c("1", "99999999999", "-4", "-99999999999"), c(2147483647L, -4L, NA)),
    list(c("1", "2147483646"), integer(0)))
  for (case in cases) {
    info <- paste(case[[1]], collapse = ", ")
    file <- local_names_dmp(case[[1]], paste0("N", seq_along(case[[1]])))
    w <- NULL
    index <- withCallingHandlers(name_index(file), morvane_warning_tax_id = function(cnd) {
      w <<- cnd
      invokeRestart("muffleWarning")
    })
    expect_identical(w$count, if (length(case[[2]])) length(case[[2]]), info = info)
    expect_identical(length(index$offset), length(case[[1]]), info = info)
  }
  file <- local_names_dmp(c("1", "x2"), c("Alpha", "Beta"))
  expect_warning(name_index(file), "1 name whose tax id field is not a tax id \\(0\\)",
    class = "morvane_warning_input")
})

test_that("an empty names.dmp gives an empty index that finds nothing", {
  path <- withr::local_tempfile()
  file.create(path)
  index <- name_index(path)
  expect_output(print(index), "0 names (0 ASCII, 0 non-ASCII), name pool of 0 bytes",
    fixed = TRUE)
  copy <- tampered_index(index, identity)
  expect_identical(find_taxa(copy, c("a", NA))$tax_id, c(NA_integer_, NA))
  expect_identical(taxon_names(copy, 1:2), c(NA_character_, NA))
  expect_identical(taxon_id(copy, c("a", NA)), c(NA_integer_, NA))
})

test_that("find_taxa() finds names in any ASCII letter case, non-ASCII names exactly", {
  index <- name_index(sample_file("names.dmp"))
  found <- find_taxa(index, c("escherichia COLI", "HUMAN", "B\u00e4ckerhefe",
    "b\u00e4ckerhefe", "no such taxon", NA, "e. coli", " Homo", ""))
  expect_identical(found, data.frame(
    query = c("escherichia COLI", "HUMAN", "B\u00e4ckerhefe", "b\u00e4ckerhefe",
      "no such taxon", NA, "e. coli", " Homo", ""),
    tax_id = c(562L, 9606L, 4932L, NA, NA, NA, 562L, 9605L, NA),
    name = c("Escherichia coli", "human", "B\u00e4ckerhefe", NA, NA, NA, "E. coli",
      "Homo", NA),
    scientific = c(TRUE, FALSE, FALSE, NA, NA, NA, FALSE, TRUE, NA)))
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
  expect_identical(found$scientific, c(TRUE, FALSE, TRUE, FALSE, TRUE, NA, TRUE,
    FALSE, TRUE, FALSE, NA))
  # the same name declared latin1, or as bytes, finds the UTF-8 name
  latin1 <- iconv("Zo\u00e9", "UTF-8", "latin1")
  bytes <- "Zo\u00e9"
  Encoding(bytes) <- "bytes"
  expect_identical(Encoding(latin1), "latin1")
  expect_identical(find_taxa(index, c(latin1, bytes))$tax_id, c(12L, 13L, 12L, 13L))
})

test_that("queries in every form get the same answers from taxon_id() and find_taxa()", {
  index <- name_index(sample_file("names.dmp"))
  latin1 <- iconv(" B\u00e4ckerhefe\t", "UTF-8", "latin1")
  forms <- list(
    list(" Escherichia coli ", 562L),
    list("\tescherichia COLI\t ", 562L),
    list("Escherichia  coli", NA_integer_),   # inner blanks count
    list("Escherichia\u00a0coli", NA_integer_),  # a no-break space is not a blank
    list("  ", NA_integer_),
    list("", NA_integer_),
    list(NA_character_, NA_integer_),
    list("NA", NA_integer_),
    list("b\u00e4ckerhefe", NA_integer_),   # non-ASCII letters keep their case
    list(" B\u00e4ckerhefe", 4932L),
    list(latin1, 4932L),
    list("HOMO SAPIENS\t", 9606L),
    list("human ", 9606L)
  )
  q <- vapply(forms, `[[`, "", 1L)
  want <- vapply(forms, `[[`, 0L, 2L)
  expect_identical(taxon_id(index, q), want)
  found <- find_taxa(index, q)
  expect_identical(found$query, q)
  expect_identical(found$tax_id, want)
  # a factor is taken as its labels, in the order of its values
  f <- factor(q[c(2, 1, 12, 12, 7)], levels = unique(q[c(12, 1, 2)]))
  expect_identical(taxon_id(index, f), c(562L, 562L, 9606L, 9606L, NA))
  expect_identical(find_taxa(index, f)$query, as.character(f))
  expect_identical(find_taxa(index, f)$tax_id, c(562L, 562L, 9606L, 9606L, NA))
  expect_identical(taxon_id(index, character(0)), integer(0))
})

test_that("taxon_id() picks the one tax id a name matches, or its scientific name's", {
  index <- name_index(local_names_dmp(
    tax_id = c(1, 2, 2, 3, 4, 5, 6, 7, 8, 8, 9, 9, 10, 10, 11, 12),
    name = c("Alpha", "alpha", "ALPHA", "Beta", "beta", "Gamma", "gamma", "Delta",
      "Delta", "delta", "Epsilon", "Eta", "Epsilon", "Zoe\u0301", "zoe\u0301",
      "Zoe\u0301"),
    class = c("synonym", "scientific name", "synonym", "scientific name",
      "scientific name", "synonym", "common name", "synonym", "scientific name",
      "synonym", "synonym", "scientific name", "scientific name",
      "scientific name", "synonym", "synonym")))
  # Alpha: two ids, scientific for 2 only. Beta: two scientific ids. Gamma:
  # two ids, none scientific. Delta: one id on two lines. Epsilon: 9 has it
  # as a synonym, 10 as its scientific name. The non-ASCII name: scientific
  # for 10, a synonym of 12.
  q <- c("alpha", "beta", "gamma", "delta", "epsilon", "eta", "Zoe\u0301", "zoe\u0301",
    "none", "alpha")
  expect_warning(ids <- taxon_id(index, q),
    "2 names match several taxa and no single one by its scientific name: NA given; find_taxa() shows all matches.",
    fixed = TRUE)
  expect_identical(ids, c(2L, NA, NA, 8L, 10L, 9L, 10L, 11L, NA, 2L))
  expect_warning(taxon_id(index, "BETA"), "^1 name matches several taxa")
  expect_silent(taxon_id(index, c("alpha", "delta", "none")))
  # the reference: find_taxa() and the rule, one query at a time
  for (k in seq_along(q)) {
    rows <- find_taxa(index, q[k])
    ids_k <- unique(rows$tax_id)
    sci_k <- unique(rows$tax_id[rows$scientific %in% TRUE])
    want <- if (length(ids_k) == 1L) ids_k else if (length(sci_k) == 1L) sci_k else NA_integer_
    expect_identical(ids[k], want, info = q[k])
  }
})

test_that("taxon_names() gives the first scientific name of each tax id", {
  index <- name_index(sample_file("names.dmp"))
  expect_identical(taxon_names(index, c(562, 9606, 4932, NA, 123456789, 1224)),
    c("Escherichia coli", "Homo sapiens", "Saccharomyces cerevisiae", NA, NA,
      "Pseudomonadota"))
  expect_identical(taxon_names(index, integer(0)), character(0))
  fixture <- local_fixture_index()
  # 20 has two scientific names: the first in the file, not in name order
  expect_identical(taxon_names(fixture, c(20L, 12L, 21L, 14L, 16L, 0L, -5L, NA)),
    c("Zeta", "Zo\u00e9", NA, NA, "NA", NA, NA, NA))
  # tax ids given as a factor or as text
  expect_identical(taxon_names(index, factor(c("9606", "562", "9606"))),
    c("Homo sapiens", "Escherichia coli", "Homo sapiens"))
  expect_identical(taxon_names(index, c(" 562", "9606", NA, "+1224")),
    c("Escherichia coli", "Homo sapiens", NA, "Pseudomonadota"))
})

test_that("tax ids far apart are looked up as well as dense ones", {
  ids <- c(5, 2147483000, 7, 2147483000, 0, -3)
  # 0 and -3 are no tax ids: the index warns of them and keeps them.
  expect_warning(index <- name_index(local_names_dmp(tax_id = ids,
    name = c("a", "b", "c", "d", "zero", "minus"),
    class = c("scientific name", "scientific name", "synonym", "scientific name",
      "scientific name", "scientific name"))), class = "morvane_warning_tax_id")
  expect_identical(taxon_names(index, c(2147483000, 5, 7, 0, -3, 6, NA)),
    c("b", "a", NA, "zero", "minus", NA, NA))
})

test_that("functions that take a name index take a taxdump as well", {
  index <- name_index(sample_file("names.dmp"))
  dump <- fake_taxdump(index)
  expect_identical(find_taxa(dump, "human"), find_taxa(index, "human"))
  expect_identical(taxon_id(dump, c("human", "E. coli")), c(9606L, 562L))
  expect_warning(names <- taxon_names(dump, c(9, 562, 9)),
    "`tax_ids` holds 2 merged tax ids, answered for their replacements: 9 -> 562.",
    fixed = TRUE)
  expect_identical(names, rep("Escherichia coli", 3))
  expect_identical(taxon_names(index, 9), NA_character_)
  no_names <- dump
  no_names["names"] <- list(NULL)
  expect_error(taxon_id(no_names, "human"), "`x` is a taxdump without names",
    fixed = TRUE, class = "morvane_error_argument")
  expect_error(find_taxa(no_names, "human"), "`x` is a taxdump without names",
    fixed = TRUE, class = "morvane_error_argument")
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
  upper <- chartr("abcdefghijklmnopqrstuvwxyz", "ABCDEFGHIJKLMNOPQRSTUVWXYZ", dmp$name)
  found <- find_taxa(index, upper)
  expect_false(anyNA(found$tax_id))
  expect_true(all(paste(upper, dmp$tax_id) %in% paste(found$query, found$tax_id)))
  expect_identical(toupper(found$name), toupper(found$query))
  sci <- dmp[dmp$class == "scientific name" & !duplicated(dmp$tax_id), ]
  expect_identical(taxon_names(index, sci$tax_id), sci$name)
  single <- !duplicated(upper) & !upper %in% upper[duplicated(upper)]
  expect_identical(taxon_id(index, upper[single]), dmp$tax_id[single])
})

test_that("name_index(), find_taxa(), taxon_id() and taxon_names() reject bad arguments", {
  file <- sample_file("names.dmp")
  index <- name_index(file)
  cases <- list(
    list(quote(name_index(c(file, file))), "`file` must be a single file path"),
    list(quote(name_index(tempdir())), "`file` names a directory"),
    list(quote(name_index(file, skip_classes = NA_character_)), "`skip_classes` must not contain NA"),
    list(quote(name_index(file, skip_classes = 1)), "`skip_classes` must be a character vector or NULL"),
    list(quote(find_taxa(index, 562)), "`names` must be a character vector"),
    list(quote(find_taxa(index, NULL)), "`names` must be a character vector"),
    list(quote(find_taxa(index, list("Homo"))), "`names` must be a character vector"),
    list(quote(taxon_id(index, 562)), "`names` must be a character vector"),
    list(quote(taxon_id(index, list("Homo"))), "`names` must be a character vector"),
    list(quote(find_taxa(list(), "Homo")), "`x` must be a name index made by name_index()"),
    list(quote(find_taxa(unclass(index), "Homo")), "`x` must be a name index"),
    list(quote(find_taxa(file, "Homo")), "`x` must be a name index"),
    list(quote(taxon_id(file, "Homo")), "`x` must be a name index made by name_index()"),
    list(quote(taxon_names(index, "562.5")), "`tax_ids` must hold whole numbers only; not numbers: \"562.5\""),
    list(quote(taxon_names(index, c("1e3", "0x10", ""))), "`tax_ids` must hold whole numbers only; not numbers: \"1e3\", \"0x10\", \"\""),
    list(quote(taxon_names(index, factor("human"))), "`tax_ids` must hold whole numbers only; not numbers: \"human\""),
    list(quote(taxon_names(index, "99999999999")), "`tax_ids` must hold values from"),
    list(quote(taxon_names(index, 562.5)), "`tax_ids` must hold whole numbers only"),
    list(quote(taxon_names(index, 2^31)), "`tax_ids` must hold values from"),
    list(quote(taxon_names(index, TRUE)), "`tax_ids` must be a vector of whole numbers"),
    list(quote(taxon_names(index, as.Date("2020-01-01"))), "`tax_ids` must be a vector of whole numbers"),
    list(quote(taxon_names(NULL, 562)), "`x` must be a name index")
  )
  for (case in cases) {
    expect_error(eval(case[[1]]), case[[2]], fixed = TRUE, info = deparse(case[[1]]),
      class = "morvane_error_argument")
  }
})

test_that("base functions treat a name index, sound or broken, as a list", {
  index <- name_index(sample_file("names.dmp"))
  broken <- list(
    index,
    structure(list(), class = "morvane_name_index"),
    structure(list(data = 1), class = "morvane_name_index"),
    structure(list(seal = emptyenv()), class = "morvane_name_index"),
    structure(list(seal = new.env()), class = "morvane_name_index"),
    structure(1:3, class = "morvane_name_index"),
    index["pool"], index[0]
  )
  for (i in seq_along(broken)) {
    x <- broken[[i]]
    expect_identical(length(x), length(unclass(x)), info = i)
    expect_identical(seq_along(x), seq_len(length(unclass(x))), info = i)
    expect_no_error(utils::capture.output(str(x), summary(x)))
    expect_no_error(x[1])
    expect_no_error(unclass(x))
  }
  expect_identical(names(index), c("tax_id", "scientific", "offset", "pool", "na_tax_id",
    "na_scientific", "na_offset", "file", "seal"))
})

test_that("a malformed or edited name index is refused by every function that takes one", {
  index <- name_index(sample_file("names.dmp"))
  users <- list(
    find_taxa = function(x) find_taxa(x, "Homo"),
    taxon_id = function(x) taxon_id(x, "Homo"),
    taxon_names = function(x) taxon_names(x, 1),
    print = function(x) print(x),
    taxdump = function(x) taxon_names(fake_taxdump(x), 1))
  arg <- c(find_taxa = "x", taxon_id = "x", taxon_names = "x", print = "x",
    taxdump = "x")

  malformed <- list(
    structure("x", class = "morvane_name_index"),
    unclass(index),
    index$pool,
    fake_taxdump(1)
  )
  for (i in seq_along(malformed)) {
    # print() reaches the method only for objects of the class
    for (u in setdiff(names(users), if (!inherits(malformed[[i]], "morvane_name_index")) "print")) {
      expect_error(users[[u]](malformed[[i]]),
        paste0("`", arg[[u]], "` must be a name index made by name_index()"),
        fixed = TRUE, info = paste(i, u), class = "morvane_error_argument")
    }
  }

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
    "`tax_id` is not a plain integer vector" = function(f) {
      names(f$tax_id) <- f$tax_id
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
    "not in name order" = function(f) {
      f$offset[2:3] <- f$offset[3:2]
      f
    },
    "fields have changed" = function(f) {
      f$na_offset <- NULL
      f
    },
    "fields have changed" = function(f) {
      f["pool"] <- NULL
      f
    }
  )
  for (i in seq_along(change)) {
    bad <- tampered_index(index, change[[i]])
    for (u in names(users)) {
      expect_error(users[[u]](bad), paste0("`", arg[[u]], "` is not an intact name index: .*",
        names(change)[i]), info = paste(i, u), class = "morvane_error_argument")
    }
  }
  # Objects without a seal, or whose seal is not one, are refused as they are.
  unsealed <- list(
    structure(list(), class = "morvane_name_index"),
    structure(list(data = list(pool = raw(1))), class = "morvane_name_index"),
    replace(index, "seal", list(NULL)),
    replace(index, "seal", list(globalenv())),
    replace(index, "seal", list(list2env(list(x = 1)))))
  for (i in seq_along(unsealed)) {
    for (u in names(users)) {
      expect_error(users[[u]](unsealed[[i]]), paste0("`", arg[[u]], "` is not an intact name index. "),
        fixed = TRUE, info = paste(i, u), class = "morvane_error_argument")
    }
  }

  # An unchanged copy passes the full check once and then answers; edits
  # outside the sealed fields are the user's.
  copy <- tampered_index(index, identity)
  expect_identical(find_taxa(copy, "homo"), find_taxa(index, "homo"))
  relabelled <- index
  relabelled$file <- "elsewhere"
  relabelled$note <- 1
  expect_output(print(relabelled), "from elsewhere", fixed = TRUE)
  expect_identical(taxon_id(relabelled, "human"), 9606L)
  relabelled$file <- 1
  expect_output(print(relabelled), "from an unknown file", fixed = TRUE)
})

test_that("the name order check compares bytes below 0x02 and folded letters right", {
  # name order: "a" < "a\001" < "a\001\001" < "a\002" < "a[" < "ab" = "aB" < "b"
  # (a radix order of strings ties the first three)
  names <- c("a\001", "ab", "a", "b", "a\001\001", "a[", "aB", "a\002")
  index <- name_index(local_names_dmp(tax_id = seq_along(names), name = names))
  found <- find_taxa(index, c("a", "A\001", "a\001\001", "AB"))
  expect_identical(found$tax_id, c(3L, 1L, 5L, 2L, 7L))
  reorder <- function(ids) {
    function(f) {
      at <- match(ids, f$tax_id)
      f$offset <- f$offset[at]
      f$tax_id <- f$tax_id[at]
      f$scientific <- f$scientific[at]
      f
    }
  }
  # the index's own order passes the full check, as does one with equal
  # names swapped
  expect_identical(tampered_index(index, identity)$tax_id,
    c(3L, 1L, 5L, 8L, 6L, 2L, 7L, 4L))
  ok <- tampered_index(index, reorder(c(3, 1, 5, 8, 6, 7, 2, 4)))
  expect_identical(taxon_id(ok, "a\001"), 1L)
  for (wrong in list(c(1, 3, 5, 8, 6, 2, 7, 4), c(3, 5, 1, 8, 6, 2, 7, 4),
    c(3, 1, 8, 5, 6, 2, 7, 4), c(3, 1, 5, 8, 2, 6, 7, 4))) {
    bad <- tampered_index(index, reorder(wrong))
    expect_error(find_taxa(bad, "a"), "`x` is not an intact name index: its names are not in name order",
      fixed = TRUE, info = paste(wrong, collapse = " "), class = "morvane_error_argument")
  }
})

test_that("the name order check agrees with a byte-by-byte reference", {
  fold <- function(s) {
    b <- as.integer(charToRaw(s))
    up <- b >= 65L & b <= 90L
    b[up] <- b[up] + 32L
    c(b, 0L)
  }
  before_or_equal <- function(x, y) {
    fx <- fold(x)
    fy <- fold(y)
    k <- seq_len(min(length(fx), length(fy)))
    d <- which(fx[k] != fy[k])
    !length(d) || fx[d[1]] < fy[d[1]]
  }
  set.seed(7)
  alphabet <- c("a", "A", "b", "B", "\001", "\002", "[", "{", "_", "z")
  for (round in 1:40) {
    n <- sample(2:60, 1)
    names <- vapply(seq_len(n), function(i) {
      paste(sample(alphabet, sample(0:5, 1), replace = TRUE), collapse = "")
    }, "")
    pool <- unlist(lapply(names, function(s) c(charToRaw(s), as.raw(0))))
    offsets <- c(0L, cumsum(nchar(names, "bytes") + 1L))[seq_len(n)]
    # in file order, then sorted by the builder, then with one pair swapped
    index <- name_index(local_names_dmp(tax_id = seq_len(n), name = names))
    sorted <- index$offset
    swap <- sample(n - 1L, 1)
    swapped <- replace(sorted, c(swap, swap + 1L), sorted[c(swap + 1L, swap)])
    for (off in list(offsets, sorted, swapped)) {
      text <- names[match(off, offsets)]
      want <- all(mapply(before_or_equal, text[-n], text[-1L]))
      expect_identical(names_in_order(pool, off), want, info = paste(round, deparse(text)))
    }
    expect_true(names_in_order(pool, sorted))
  }
})

test_that("a name index saved and read back is checked once, then used", {
  index <- name_index(sample_file("names.dmp"))
  path <- withr::local_tempfile(fileext = ".rds")
  saveRDS(index, path)
  restored <- readRDS(path)
  queries <- c("HOMO SAPIENS", "B\u00e4ckerhefe", "none")
  expect_identical(find_taxa(restored, queries), find_taxa(index, queries))
  expect_identical(taxon_names(restored, 562), "Escherichia coli")
  # derived tables are not saved with the index
  taxon_names(index, 562)
  expect_lt(length(serialize(index, NULL)), 1.2 * sum(lengths(unclass(index))) * 4 + 2000)
  # edited in the file: refused on first use
  bad <- tampered_index(index, function(f) {
    f$offset <- rev(f$offset)
    f
  })
  saveRDS(bad, path)
  expect_error(taxon_id(readRDS(path), "human"), "its names are not in name order", fixed = TRUE,
    class = "morvane_error_argument")
})

test_that("a name index restored in a fresh process, or sent to cluster workers, answers", {
  index <- name_index(sample_file("names.dmp"))
  path <- withr::local_tempfile(fileext = ".rds")
  saveRDS(index, path)
  script <- withr::local_tempfile(fileext = ".R")
  writeLines(c(
    "suppressPackageStartupMessages(library(morvane))",
    "ix <- readRDS(commandArgs(TRUE)[1])",
    "cat(find_taxa(ix, ' homo sapiens ')$tax_id, taxon_id(ix, 'HUMAN'),",
    "  taxon_names(ix, '4932'), '\\n')",
    "bad <- ix",
    "bad$offset <- rev(ix$offset)",
    "cat(tryCatch(find_taxa(bad, 'Homo'), error = conditionMessage), '\\n')"), script)
  rscript <- file.path(R.home("bin"), "Rscript")
  out <- withr::with_envvar(c(R_LIBS = paste(.libPaths(), collapse = .Platform$path.sep)),
    system2(rscript, c(shQuote(script), shQuote(path)), stdout = TRUE, stderr = TRUE))
  expect_identical(out[1], "9606 9606 Saccharomyces cerevisiae ")
  expect_match(out[2], "`x` is not an intact name index: its names are not in name order",
    fixed = TRUE)

  cl <- parallel::makePSOCKcluster(2)
  on.exit(parallel::stopCluster(cl), add = TRUE)
  parallel::clusterCall(cl, .libPaths, .libPaths())
  parallel::clusterEvalQ(cl, suppressPackageStartupMessages(library(morvane)))
  got <- parallel::parLapply(cl, list(c("Homo sapiens", "E. coli"), c("human", " root")),
    function(q, ix) list(taxon_id(ix, q), find_taxa(ix, q), taxon_names(ix, 562)),
    ix = index)
  expect_identical(got[[1]], list(c(9606L, 562L), find_taxa(index, c("Homo sapiens", "E. coli")),
    "Escherichia coli"))
  expect_identical(got[[2]][[1]], c(9606L, 1L))
})

test_that("name_index() refuses a file that does not look like names.dmp", {
  nodes <- sample_file("nodes.dmp")
  merged <- withr::local_tempfile()
  writeLines(c("12\t|\t562\t|", "100\t|\t562\t|"), merged)
  for (path in c(nodes, merged)) {
    expect_error(name_index(path), "does not look like names.dmp", class = "morvane_error_argument",
      info = path)
  }
  # Files that do, though no name is scientific: synonyms only, every
  # scientific name skipped, an empty file, a compressed names.dmp.
  synonyms <- local_names_dmp(1:2, c("a", "b"), "synonym")
  expect_s3_class(name_index(synonyms), "morvane_name_index")
  expect_s3_class(name_index(sample_file("names.dmp"), skip_classes = "scientific name"),
    "morvane_name_index")
  empty <- withr::local_tempfile()
  file.create(empty)
  expect_s3_class(name_index(empty), "morvane_name_index")
  gz <- withr::local_tempfile(fileext = ".gz")
  con <- gzfile(gz, "w")
  writeLines(readLines(sample_file("names.dmp")), con)
  close(con)
  expect_identical(find_taxa(name_index(gz), "human")$tax_id, 9606L)
})

test_that("a taxonomy given where names are needed says what to give instead", {
  tx <- read_taxonomy(sample_file("nodes.dmp"))
  for (f in list(function(x) find_taxa(x, "Homo"), function(x) taxon_id(x, "Homo"),
    function(x) taxon_names(x, 9606))) {
    expect_error(f(tx), "`x` is a taxonomy (read_taxonomy()), which holds no names: give a name index",
      fixed = TRUE, class = "morvane_error_argument")
    expect_error(f(tx), class = "morvane_error_argument")
  }
})

test_that("taxon_names(all = TRUE) gives every name of each tax id, as a scan of names.dmp", {
  scan_names <- function(path, ids) {
    d <- read_dmp(path, c("integer", "character", "skip", "character"), c("tax_id", "name", "class"))
    rows <- lapply(ids, function(id) {
      hit <- which(d$tax_id == id)
      if (is.na(id) || !length(hit)) return(data.frame(tax_id = id, name = NA_character_,
        scientific = NA))
      data.frame(tax_id = id, name = d$name[hit], scientific = d$class[hit] == "scientific name")
    })
    out <- do.call(rbind, rows)
    rownames(out) <- NULL
    out
  }
  path <- sample_file("names.dmp")
  index <- name_index(path)
  ids <- c(562L, 4932L, 1L, NA, 123456L, 562L, 2L)
  expect_identical(taxon_names(index, ids, all = TRUE), scan_names(path, ids))
  expect_identical(taxon_names(index, integer(0), all = TRUE),
    data.frame(tax_id = integer(0), name = character(0), scientific = logical(0)))
  # A taxdump answers a merged tax id for its replacement, with the warning.
  expect_warning(got <- taxon_names(fake_taxdump(index), 9, all = TRUE), "merged")
  expect_identical(got, scan_names(path, 562L))
  expect_error(taxon_names(index, 562, all = NA), class = "morvane_error_argument")

  gg <- shared_dump("greengenes", "names.dmp")
  index <- name_index(gg)
  set.seed(15)
  ids <- c(sample(read_dmp(gg, "integer")[[1]], 200), NA, -1L)
  expect_identical(taxon_names(index, ids, all = TRUE), scan_names(gg, ids))
})

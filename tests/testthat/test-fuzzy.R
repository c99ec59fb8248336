# Fuzzy lookups: find_taxa(max_distance = k) against a plain scan of every
# name with stringdist(), one query at a time.

fold_letters <- function(x) chartr("ABCDEFGHIJKLMNOPQRSTUVWXYZ", "abcdefghijklmnopqrstuvwxyz", x)

# What find_taxa() should give for one query: its exact matches, or else
# every name within k edits, as sorted "tax_id|name|distance" strings.
fuzzy_reference <- function(tax_id, name, query, k) {
  q <- fold_letters(trimws(query, whitespace = "[ \t]"))
  f <- fold_letters(name)
  exact <- which(f == q)
  if (length(exact)) return(sort(paste(tax_id[exact], name[exact], 0L, sep = "|")))
  d <- stringdist::stringdist(q, f, method = "osa")
  hit <- which(d <= k)
  sort(paste(tax_id[hit], name[hit], d[hit], sep = "|"))
}

got_rows <- function(res, i) {
  rows <- res[res$.q == i & !is.na(res$tax_id), ]
  sort(paste(rows$tax_id, rows$name, rows$distance, sep = "|"))
}

# Every query of `queries` answered as by the reference, for each k.
expect_fuzzy_exact <- function(index, tax_id, name, queries, ks = 1:3) {
  for (k in ks) {
    res <- find_taxa(index, queries, max_distance = k)
    res$.q <- match(res$query, queries)
    for (i in seq_along(queries)) {
      expect_identical(got_rows(res, i), fuzzy_reference(tax_id, name, queries[[i]], k),
        label = sprintf("query %s at max_distance %d", encodeString(queries[[i]], quote = '"'), k))
    }
  }
}

# `n` random edits (insertion, deletion, substitution, transposition) of `s`.
random_edits <- function(s, n, alphabet = c(letters, LETTERS, " ", "-", "1")) {
  for (e in seq_len(n)) {
    ch <- strsplit(s, "")[[1]]
    p <- sample.int(length(ch) + 1L, 1L)
    op <- sample.int(4L, 1L)
    if (op == 1L || length(ch) < 2L) {
      ch <- append(ch, sample(alphabet, 1L), p - 1L)
    } else if (op == 2L) {
      ch <- ch[-min(p, length(ch))]
    } else if (op == 3L) {
      ch[min(p, length(ch))] <- sample(alphabet, 1L)
    } else {
      p <- min(p, length(ch) - 1L)
      ch[c(p, p + 1L)] <- ch[c(p + 1L, p)]
    }
    s <- paste(ch, collapse = "")
  }
  s
}

read_names <- function(path) {
  d <- utils::read.delim(path, header = FALSE, sep = "|", quote = "", colClasses = "character",
    strip.white = TRUE, encoding = "UTF-8")
  name <- trimws(d[[2]], whitespace = "[ \t]")
  Encoding(name) <- "UTF-8"
  list(tax_id = as.integer(d[[1]]), name = name)
}

test_that("fuzzy lookups equal a scan of every name of the real dumps", {
  set.seed(11)
  for (path in c(sample_file("names.dmp"), shared_dump("greengenes", "names.dmp"))) {
    d <- read_names(path)
    index <- name_index(path)
    queries <- vapply(sample(d$name, 60L, replace = TRUE), random_edits, "",
      n = sample(1:3, 1L), USE.NAMES = FALSE)
    queries <- unique(c(queries, sample(d$name, 5L), "", "a", "zz", " Homo sapeins ", "Bacteriia\t"))
    expect_fuzzy_exact(index, d$tax_id, d$name, queries)
  }
})

test_that("every single edit at every place of a name is found within one edit", {
  # Names of every length from 1 up, so that the split into halves and the
  # walk's budget change at every step.
  set.seed(5)
  base <- vapply(c(1:16, 20, 27, 40), function(n) {
    paste(sample(c(letters, "-", "."), n, replace = TRUE), collapse = "")
  }, "")
  path <- local_names_dmp(seq_along(base), base)
  index <- name_index(path)
  edits <- function(s) {
    ch <- strsplit(s, "")[[1]]
    n <- length(ch)
    c(vapply(seq_len(n), function(i) paste(ch[-i], collapse = ""), ""),
      vapply(seq_len(n), function(i) { ch[i] <- "X"; paste(ch, collapse = "") }, ""),
      vapply(0:n, function(i) paste(append(ch, "Q", i), collapse = ""), ""),
      if (n > 1L) vapply(seq_len(n - 1L), function(i) {
        ch[c(i, i + 1L)] <- ch[c(i + 1L, i)]
        paste(ch, collapse = "")
      }, ""))
  }
  for (i in seq_along(base)) {
    # An edit that makes another name finds that one alone.
    q <- setdiff(edits(base[[i]]), c("", base[-i]))
    res <- find_taxa(index, q, max_distance = 1)
    per_query <- tapply(res$tax_id, factor(res$query, unique(q)), function(x) i %in% x)
    expect_true(all(per_query), label = sprintf("every edit of \"%s\" finds it", base[[i]]))
  }
  # And pairs of random edits at distance 2 and 3, against the scan.
  queries <- unique(vapply(rep(base, 4), random_edits, "", n = 2L))
  expect_fuzzy_exact(index, seq_along(base), base, queries, ks = 2:3)
})

test_that("names that share long starts, repeat, or differ only in case are all found", {
  # A cluster like NCBI's "Genus sp. BOLD:..." names, with exact repeats,
  # repeats in another case, and names that are starts of others.
  set.seed(7)
  ids <- replicate(300, paste(sample(c(LETTERS[1:6], 0:9), 5, replace = TRUE), collapse = ""))
  base <- c(paste0("Lepidoptera sp. BOLD:AA", ids), "Lepidoptera sp. BOLD:AA",
    "Lepidoptera sp.", "Lepidoptera", "lepidoptera", "LEPIDOPTERA SP. BOLD:AA1234",
    "Lepidoptera sp. BOLD:AA1234", "Lepidoptera sp. BOLD:AA1234", "Lepidopterb")
  path <- local_names_dmp(seq_along(base), base)
  index <- name_index(path)
  queries <- unique(c(vapply(sample(base, 40L, replace = TRUE), random_edits, "",
    n = sample(1:2, 1L), USE.NAMES = FALSE), "Lepidoptera sp. BOLD:AA123", "Lepidopteraa"))
  expect_fuzzy_exact(index, seq_along(base), base, queries, ks = 1:2)
})

test_that("the starts that sorted names share are counted exactly, byte patterns and all", {
  # Eight bytes of a name are compared as one double: bytes that read as
  # NaNs, zeros and subnormal numbers, case differences at every place,
  # starts longer than the words read at once, and names at the pool's end.
  long <- strrep("Abcdefgh", 5)
  nan <- rawToChar(as.raw(c(0x61, 1:5, 0xf8, 0x7f)))
  sub <- rawToChar(as.raw(c(0x61, 1:5, 0x0f, 0x80)))
  names <- c(long, paste0(long, "x"), toupper(long), paste0(substr(long, 1, 27), "Q"),
    nan, paste0(nan, "z"), paste0(nan, nan), sub, paste0(sub, "q"), "\x01", "\x01\x01",
    "a", "A", "ab", "aB", "b", strrep("zz", 40), paste0(strrep("zz", 40), "Z"))
  names <- c(names, vapply(1:30, function(i) {
    x <- strsplit(long, "")[[1]]
    x[i] <- tolower(x[i])
    paste(x, collapse = "")
  }, ""))
  key <- vapply(names, function(x) paste(sprintf("%02x", morvane:::fold_byte[as.integer(charToRaw(x)) + 1L]), collapse = ""), "")
  names <- names[order(key, method = "radix")]
  bytes <- lapply(names, charToRaw)
  pool <- c(unlist(lapply(bytes, function(b) c(b, as.raw(0L)))))
  len <- lengths(bytes)
  off <- c(0L, cumsum(len + 1L))[seq_along(names)]
  # Offsets out of order, as in an index: the pool's names in another order.
  shuffle <- sample(seq_along(names))
  pool2 <- unlist(lapply(bytes[shuffle], function(b) c(b, as.raw(0L))))
  off2 <- integer(length(names))
  off2[shuffle] <- c(0L, cumsum(len[shuffle] + 1L))[seq_along(names)]
  fold <- function(b) morvane:::fold_byte[as.integer(b) + 1L]
  want <- c(0L, vapply(seq_along(names)[-1L], function(i) {
    a <- fold(bytes[[i - 1L]])
    b <- fold(bytes[[i]])
    m <- min(length(a), length(b))
    k <- 0L
    while (k < m && a[k + 1L] == b[k + 1L]) k <- k + 1L
    k
  }, 0L))
  expect_identical(morvane:::fuzzy_common_starts(pool, off, len), want)
  expect_identical(morvane:::fuzzy_common_starts(pool2, off2, len), want)
})

test_that("fuzzy matches come nearest first, scientific names first at one distance", {
  path <- local_names_dmp(c(1L, 2L, 3L, 4L, 5L, 6L),
    c("Escherichia coli", "Escherichia colix", "Escherichia cola", "Escherichia coly",
      "Escherichia colia", "Homo sapiens"),
    c("synonym", "scientific name", "synonym", "scientific name", "synonym",
      "scientific name"))
  index <- name_index(path)
  res <- find_taxa(index, c("Escherichia colli", "homo sapeins", "nothing like it"), max_distance = 2)
  expect_identical(res$query, c(rep("Escherichia colli", 5L), "homo sapeins", "nothing like it"))
  expect_identical(res$distance, c(1L, 2L, 2L, 2L, 2L, 1L, NA))
  # Scientific names first among the names at distance 2.
  expect_identical(res$tax_id, c(1L, 2L, 4L, 3L, 5L, 6L, NA))
  expect_identical(res$scientific, c(FALSE, TRUE, TRUE, FALSE, FALSE, TRUE, NA))
})

test_that("queries with an exact match keep exactly their exact matches", {
  index <- name_index(sample_file("names.dmp"))
  q <- c("escherichia COLI", " Human", "B\u00e4ckerhefe", NA, "no such taxon at all")
  exact <- find_taxa(index, q)
  expect_identical(find_taxa(index, q, max_distance = 0), exact)
  expect_identical(find_taxa(index, q, max_distance = 0L), exact)
  fuzzy <- find_taxa(index, q, max_distance = 2)
  expect_identical(names(fuzzy), c(names(exact), "distance"))
  found <- !is.na(exact$tax_id)
  expect_identical(fuzzy[fuzzy$query %in% exact$query[found] & !is.na(fuzzy$query), 1:4],
    exact[found, ], ignore_attr = TRUE)
  expect_identical(fuzzy$distance[!is.na(fuzzy$query) & fuzzy$query %in% exact$query[found]],
    rep(0L, sum(found)))
  # The NA query keeps its single row of NA.
  expect_identical(fuzzy$distance[is.na(fuzzy$query)], NA_integer_)
})

test_that("non-ASCII names and queries are matched by characters", {
  path <- local_names_dmp(1:4, c("B\u00e4ckerhefe", "Backerhefe", "\u00c5land", "Abc"))
  index <- name_index(path)
  res <- find_taxa(index, c("B\u00e4ckerhefx", "\u00c5lanx", "b\u00e4ckerhef", "\u00e5land"),
    max_distance = 1)
  # Only the ASCII letters fold: "\u00e5land" is one edit from "\u00c5land".
  expect_identical(res$tax_id, c(1L, 3L, 1L, 3L))
  expect_identical(res$distance, c(1L, 1L, 1L, 1L))
  res <- find_taxa(index, "Backerhefx", max_distance = 1)
  expect_identical(res$tax_id, 2L)
  res <- find_taxa(index, "Backerhef\u00e9", max_distance = 2)
  expect_identical(sort(res$tax_id), 1:2)
  # A query that is not UTF-8 finds nothing fuzzy (and does not hang).
  bad <- "Ab\xffc"
  Encoding(bad) <- "bytes"
  res <- find_taxa(index, c(bad, "Abd"), max_distance = 1)
  expect_identical(res$tax_id, c(NA, 4L))
})

test_that("the fuzzy tables are made once and go with their index", {
  path <- local_names_dmp(1:3, c("Escherichia coli", "Homo sapiens", "Mus musculus"))
  index <- name_index(path)
  env <- morvane:::index_open(index)
  expect_null(env$.cache$fuzzy)
  find_taxa(index, "Homo sapeins", max_distance = 1)
  table <- env$.cache$fuzzy
  expect_false(is.null(table))
  find_taxa(index, "Mus muscolus", max_distance = 1)
  expect_identical(env$.cache$fuzzy, table)
  other <- name_index(local_names_dmp(1:3, c("Homo sapeins", "b", "c")))
  expect_identical(find_taxa(other, "Homo sapiens", max_distance = 1)$name, "Homo sapeins")
})

test_that("max_distance is checked", {
  index <- name_index(sample_file("names.dmp"))
  for (bad in list(-1, 4, 1.5, NA, c(1, 2), NULL, TRUE, "one")) {
    expect_error(find_taxa(index, "Homo", max_distance = bad), "`max_distance`",
      label = deparse(bad), class = "morvane_error_argument")
  }
})

test_that("a batch whose only queries cannot be searched fuzzily gives rows of NA", {
  index <- name_index(sample_file("names.dmp"))
  bad <- c("Ab\xffc", "\xfe\xfe")
  Encoding(bad) <- "bytes"
  for (q in list(bad, bad[1], c(bad, NA), NA_character_)) {
    res <- find_taxa(index, q, max_distance = 1)
    expect_identical(res$tax_id, rep(NA_integer_, length(q)))
    expect_identical(res$distance, rep(NA_integer_, length(q)))
    expect_identical(taxon_id(index, q, max_distance = 2), rep(NA_integer_, length(q)))
  }
})

test_that("repeated queries are searched once and answered for every copy", {
  index <- name_index(sample_file("names.dmp"))
  q <- c("Escherichia colli", "Homo sapeins", "Escherichia colli", "Bakerhefe", " Homo sapeins")
  many <- rep(q, 2000)
  one <- find_taxa(index, q, max_distance = 2)
  # Every copy takes exactly the rows of its query alone.
  got <- find_taxa(index, many, max_distance = 2)
  want <- do.call(rbind, rep(list(one), 2000))
  rownames(want) <- NULL
  expect_identical(got, want)
  # The walk runs over the distinct texts only.
  seen <- new.env()
  seen$n <- 0L
  trace("fuzzy_walk", bquote(assign("n", get("n", envir = .(seen)) + length(qc$len),
    envir = .(seen))), print = FALSE, where = asNamespace("morvane"))
  on.exit(untrace("fuzzy_walk", where = asNamespace("morvane")), add = TRUE)
  find_taxa(index, rep("Escherichia colli", 1e5), max_distance = 1)
  expect_identical(seen$n, 1L)
})

test_that("the notice of a long first build comes from the number of names", {
  expect_message(morvane:::fuzzy_build_notice(1e7), class = "morvane_message_fuzzy_build")
  expect_silent(morvane:::fuzzy_build_notice(1e5))
})

# taxon_hits() against a plain reference, one query at a time: its hits
# filtered by the minimums and the top percentage, then the LCA of what is
# left by a walk of the lineages. Files, read in chunks small enough that
# queries straddle them, and on workers, must give the in-memory answer.

# A hit table in BLAST's 12 columns plus staxids, queries in runs of 1 to
# `most` hits (some of them longer than a chunk), tax ids from `ids` with a
# few unknown ones.
random_hits <- function(queries, ids, most = 12L) {
  k <- sample.int(most, queries, replace = TRUE)
  k[c(3, 7)] <- 3L * most
  n <- sum(k)
  data.frame(qseqid = rep(sprintf("read%03d", seq_len(queries)), k),
    sseqid = sprintf("subj%04d", sample.int(500, n, replace = TRUE)),
    pident = round(runif(n, 60, 100), 1), length = 150L, mismatch = 3L, gapopen = 0L,
    qstart = 1L, qend = 150L, sstart = 11L, send = 160L, evalue = 1e-20,
    bitscore = round(runif(n, 20, 300), 1),
    staxids = sample(c(ids, 0L, 99999999L), n, replace = TRUE,
      prob = c(rep(1, length(ids)), 0.5, 0.5)),
    stringsAsFactors = FALSE)
}

ref_hits <- function(tr, h, top, min_score = -Inf, min_identity = -Inf) {
  out <- lapply(split(h, factor(h$qseqid, unique(h$qseqid))), function(q) {
    q <- q[q$bitscore >= min_score & q$pident >= min_identity, ]
    if (nrow(q)) q <- q[q$bitscore >= max(q$bitscore) - abs(max(q$bitscore)) * top / 100, ]
    c(ref_lca(tr$tax_id, tr$parent, q$staxids), nrow(q))
  })
  data.frame(query = names(out), tax_id = vapply(out, `[`, 1L, 1L),
    hits = vapply(out, `[`, 1L, 2L), row.names = NULL)
}

write_hits <- function(h, env = parent.frame(), compress = FALSE) {
  f <- withr::local_tempfile(fileext = if (compress) ".tsv.gz" else ".tsv", .local_envir = env)
  con <- if (compress) gzfile(f, "w") else file(f, "w")
  utils::write.table(h, con, sep = "\t", quote = FALSE, row.names = FALSE, col.names = FALSE)
  close(con)
  f
}

hits_tree <- function(env = parent.frame()) {
  tr <- random_tree(400, reach = 6L)
  list(tr = tr, tx = read_taxonomy(local_nodes_file(tr$tax_id, tr$parent, env = env)))
}

test_that("each query's answer is the LCA of its hits left after the filters", {
  set.seed(2901)
  t <- hits_tree()
  h <- random_hits(80, t$tr$tax_id)
  for (case in list(list(top = 10), list(top = 0), list(top = 100),
                    list(top = 20, min_score = 100, min_identity = 80))) {
    got <- suppressWarnings(do.call(taxon_hits, c(list(t$tx, h, tax_ids = "staxids"), case)),
      classes = "morvane_warning_unknown")
    ref <- do.call(ref_hits, c(list(t$tr, h), case))
    expect_identical(got$query, ref$query)
    expect_identical(got$tax_id, ref$tax_id)
    expect_identical(got$hits, ref$hits)
  }
  # Votes: each query's kept hits voted on alone.
  got <- taxon_hits(t$tx, h, tax_ids = 13, top = 30, fraction = 0.6)
  kept <- ref_hits(t$tr, h, top = 30)
  one <- vapply(split(h, factor(h$qseqid, unique(h$qseqid))), function(q) {
    q <- q[q$bitscore >= max(q$bitscore) - max(q$bitscore) * 30 / 100, ]
    taxon_lca(t$tx, q$staxids, fraction = 0.6)
  }, 1L)
  expect_identical(got$tax_id, unname(one))
  expect_identical(got$hits, kept$hits)
  # The same from a map of subject ids, hits in any order, and with the
  # ids written as text lists (the first of each is taken).
  map <- unique(h[c("sseqid", "staxids")])
  map <- map[!duplicated(map$sseqid), ]
  h2 <- h
  h2$staxids <- map$staxids[match(h2$sseqid, map$sseqid)]
  shuffled <- h2[sample.int(nrow(h2)), ]
  a <- taxon_hits(t$tx, h2, tax_ids = "staxids")
  b <- taxon_hits(t$tx, shuffled, map = map)
  expect_setequal(b$query, a$query)
  expect_identical(b$tax_id[match(a$query, b$query)], a$tax_id)
  expect_identical(b$hits[match(a$query, b$query)], a$hits)
  listed <- h2
  listed$staxids <- paste0(h2$staxids, ";1;", h2$staxids)
  expect_identical(taxon_hits(t$tx, listed, tax_ids = 13), a)
})

test_that("a file read in small chunks, plain or compressed, gives the in-memory answer", {
  set.seed(2902)
  t <- hits_tree()
  h <- random_hits(60, t$tr$tax_id)
  want <- taxon_hits(t$tx, h, tax_ids = 13, top = 15)
  plain <- write_hits(h)
  packed <- write_hits(h, compress = TRUE)
  for (size in c(1, 5, 37, 1e6)) {
    expect_identical(taxon_hits(t$tx, plain, tax_ids = 13, top = 15, chunk_size = size), want)
    expect_identical(taxon_hits(t$tx, packed, tax_ids = "V13", top = 15, chunk_size = size),
      want)
  }
  # With a progress bar, chunks go out a few at a time; the answer is the same.
  for (f in c(plain, packed)) {
    out <- utils::capture.output(got <- taxon_hits(t$tx, f, tax_ids = 13, top = 15,
      chunk_size = 40, progress = TRUE))
    expect_identical(got, want)
    expect_true(length(out) > 0L)
  }
  # A header line names the columns.
  named <- withr::local_tempfile(fileext = ".tsv")
  utils::write.table(h, named, sep = "\t", quote = FALSE, row.names = FALSE)
  expect_identical(taxon_hits(t$tx, named, tax_ids = "staxids", top = 15, header = TRUE,
    chunk_size = 9), want)
  # Both parsers read the same columns.
  skip_if_not_installed("data.table")
  bytes <- readBin(plain, "raw", file.size(plain))
  at <- c(query = 1L, score = 12L, identity = 3L, tax = 13L)
  fail <- function(why) stop(why)
  typed <- function(cols) morvane:::hit_typed(cols, NULL)
  expect_identical(typed(morvane:::hit_parse_scan(bytes, at, 13L, fail)),
    typed(morvane:::hit_parse_fread(bytes, at, 1L, fail)))
})

test_that("two workers, of a cluster or a future plan, give the one-process answer", {
  skip_if_not_installed("parallel")
  set.seed(2903)
  td <- read_taxdump(sample_file("taxdump.tar.gz"))
  ids <- c(562L, 28901L, 9606L, 9605L, 4932L, 543L, 12L, 7L)
  h <- random_hits(120, ids)
  f <- write_hits(h)
  want <- suppressWarnings(taxon_hits(td, h, tax_ids = 13))
  expect_identical(suppressWarnings(taxon_hits(td, f, tax_ids = 13, chunk_size = 7)), want)
  cl <- parallel::makePSOCKcluster(2L)
  on.exit(parallel::stopCluster(cl))
  parallel::clusterCall(cl, .libPaths, .libPaths())
  # A taxdump read from its tables goes to the workers as a temporary store;
  # one opened from a store, as that store. Warnings of the workers (merged
  # tax ids) come back once.
  store <- withr::local_tempfile()
  save_taxdump(td, store)
  for (x in list(td, open_taxdump(store))) {
    held <- list()
    got <- withCallingHandlers(taxon_hits(x, f, tax_ids = 13, chunk_size = 7, cluster = cl),
      warning = function(w) {
        held[[length(held) + 1L]] <<- w
        invokeRestart("muffleWarning")
      })
    expect_identical(got, want)
    # One for the merged tax ids, one that sums the deleted and unknown ones.
    expect_length(held, 2L)
    expect_s3_class(held[[2L]], "morvane_warning_deleted")
    expect_s3_class(held[[2L]], "morvane_warning_unknown")
  }
  map <- stats::setNames(h$staxids, h$sseqid)[!duplicated(h$sseqid)]
  h$staxids <- map[h$sseqid]
  f2 <- write_hits(h)
  expect_identical(suppressWarnings(taxon_hits(td, f2, map = map, chunk_size = 11,
    cluster = cl)), suppressWarnings(taxon_hits(td, h, map = map)))
  skip_if_not_installed("future")
  old <- future::plan(future::multisession, workers = 2L)
  on.exit(future::plan(old), add = TRUE)
  expect_identical(suppressWarnings(taxon_hits(td, f, tax_ids = 13, chunk_size = 150)), want)
})

test_that("files the hits cannot be read from are classed input errors", {
  t <- hits_tree()
  set.seed(2904)
  h <- random_hits(10, t$tr$tax_id)
  late <- which(h$qseqid == "read003")[-(1:5)]
  apart <- write_hits(h[c(setdiff(seq_len(nrow(h)), late), late), ])
  lines <- readLines(write_hits(h))
  ragged <- withr::local_tempfile()
  writeLines(c(lines[1:5], "read999\tsubj\t99", lines[-(1:5)]), ragged)
  nul <- withr::local_tempfile()
  writeBin(c(charToRaw(paste0(lines[1], "\n")), as.raw(0), charToRaw("x\n")), nul)
  zstd <- withr::local_tempfile()
  writeBin(as.raw(c(0x28, 0xb5, 0x2f, 0xfd, 0, 0, 0, 0)), zstd)
  # Compressed streams cut short, at a line's end or not.
  cut <- list()
  for (kind in c("gzip", "bzip2", "xz")) {
    whole <- readBin(local_compressed(write_hits(h), kind), "raw", 1e6)
    cut[[kind]] <- withr::local_tempfile()
    writeBin(whole[seq_len(length(whole) %/% 2)], cut[[kind]])
  }
  for (f in c(list(apart, ragged, nul, zstd), cut)) {
    for (size in c(3, 1e6)) {
      expect_error(taxon_hits(t$tx, f, tax_ids = 13, chunk_size = size),
        class = "morvane_error_input")
    }
  }
  empty <- withr::local_tempfile()
  file.create(empty)
  got <- taxon_hits(t$tx, empty, tax_ids = 13)
  expect_identical(nrow(got), 0L)
  expect_identical(names(got), c("query", "tax_id", "hits"))
})

test_that("bad arguments are classed errors naming the argument", {
  tx <- read_taxonomy(sample_file("nodes.dmp"))
  h <- data.frame(qseqid = "a", sseqid = "s", bitscore = 10, staxids = 562)
  cases <- list(
    list(quote(taxon_hits(tx, h)), "tax_ids"),
    list(quote(taxon_hits(tx, h, tax_ids = 4, map = c(s = 562))), "tax_ids"),
    list(quote(taxon_hits(tx, h, tax_ids = "taxid")), "tax_ids"),
    list(quote(taxon_hits(tx, h, tax_ids = 9)), "tax_ids"),
    list(quote(taxon_hits(tx, h, tax_ids = 4, score = "qseqid")), "score"),
    list(quote(taxon_hits(tx, h, tax_ids = 4, top = 101)), "top"),
    list(quote(taxon_hits(tx, h, tax_ids = 4, min_score = "1")), "min_score"),
    list(quote(taxon_hits(tx, h, tax_ids = 4, fraction = 0)), "fraction"),
    list(quote(taxon_hits(tx, h, map = list(1))), "map"),
    list(quote(taxon_hits(tx, h, map = c(s = 1, s = 2))), "map"),
    list(quote(taxon_hits(tx, 1, tax_ids = 4)), "hits"),
    list(quote(taxon_hits(tx, "/nonexistent/hits.tsv", tax_ids = 4)), "hits"),
    list(quote(taxon_hits(tx, h, tax_ids = 4, as_names = TRUE)), "as_names"))
  for (case in cases) {
    err <- expect_error(eval(case[[1]]), class = "morvane_error_argument")
    expect_identical(err$arg, case[[2]])
  }
  f <- withr::local_tempfile()
  writeLines("a\ts\t10\t562", f)
  err <- expect_error(taxon_hits(tx, f, tax_ids = 4, score = 3, chunk_size = 0),
    class = "morvane_error_argument")
  expect_identical(err$arg, "chunk_size")
  err <- expect_error(taxon_hits(tx, f, tax_ids = 4, score = 3, cluster = "two"),
    class = "morvane_error_argument")
  expect_identical(err$arg, "cluster")
})

test_that("workers that cannot answer are a classed error, and the temporary store goes", {
  skip_if_not_installed("parallel")
  td <- read_taxdump(sample_file("taxdump.tar.gz"))
  f <- withr::local_tempfile()
  writeLines("a\ts\t99\t1\t1\t1\t1\t1\t1\t1\t1\t50\t562", f)
  cl <- parallel::makePSOCKcluster(1L)
  on.exit(parallel::stopCluster(cl))
  # Workers without the package's library (the function is sent without
  # this file's environment, which would load the package there).
  drop_libs <- function() invisible(.libPaths(character(0)))
  environment(drop_libs) <- globalenv()
  parallel::clusterCall(cl, drop_libs)
  skip_if(parallel::clusterCall(cl, requireNamespace, "morvane", quietly = TRUE)[[1]],
    "the package is installed where every R finds it")
  before <- list.files(tempdir(), "^morvane-hits-store-")
  err <- expect_error(taxon_hits(td, f, tax_ids = 13, cluster = cl),
    class = "morvane_error_argument")
  expect_identical(err$arg, "cluster")
  expect_identical(list.files(tempdir(), "^morvane-hits-store-"), before)
})

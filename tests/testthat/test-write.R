# write_taxdump(): NCBI's dump files from a taxdump, whole or a subset.

# What a taxdump answers, as plain values: its nodes, every name with its
# tax id and scientific flag in file order, its merged and deleted ids.
taxdump_answers <- function(x) {
  tx <- x$taxonomy
  env <- morvane:::index_open(x)
  nm <- find_taxa(x, unique(morvane:::native_block_strings(env$pool,
    c(env$offset, env$na_offset))))
  nm <- nm[order(nm$tax_id, nm$name, nm$scientific), c("tax_id", "name", "scientific")]
  row.names(nm) <- NULL
  list(nodes = data.frame(tax_id = tx$tax_id, parent = tx$parent, rank = tx$rank),
    names = nm, merged = x$merged[order(x$merged$old_tax_id), ],
    deleted = sort(x$deleted))
}

test_that("a written dump reads back as its source, in NCBI's layout", {
  x <- read_taxdump(sample_file("taxdump.tar.gz"))
  dir <- withr::local_tempfile()
  files <- write_taxdump(x, dir, archive = TRUE)
  expect_identical(basename(files),
    c("nodes.dmp", "names.dmp", "merged.dmp", "delnodes.dmp", "taxdump.tar.gz"))
  for (back in list(read_taxdump(dir), read_taxdump(file.path(dir, "taxdump.tar.gz")))) {
    expect_identical(taxdump_answers(back), taxdump_answers(x))
  }
  nodes <- readLines(file.path(dir, "nodes.dmp"))
  expect_identical(nodes[1], paste0("1\t|\t1\t|\tno rank\t|\t\t|\t8\t|\t0\t|\t1\t|\t0\t|",
    "\t0\t|\t0\t|\t0\t|\t0\t|\t\t|"))
  # Thirteen fields on every line, each line ending in TAB and bar.
  expect_true(all(lengths(gregexpr("\t|", nodes, fixed = TRUE)) == 13L))
  for (f in c("names.dmp", "merged.dmp", "delnodes.dmp")) {
    expect_true(all(endsWith(readLines(file.path(dir, f)), "\t|")), info = f)
  }
  expect_identical(readLines(file.path(dir, "merged.dmp"))[1], "12\t|\t562\t|")
  # Names keep their bytes (the sample holds one of UTF-8).
  name_field <- function(f) {
    lines <- readLines(f, encoding = "UTF-8")
    vapply(strsplit(lines, "\t|\t", fixed = TRUE), `[`, "", 2L)
  }
  wide <- function(v) v[grepl("[^\001-\177]", v, useBytes = TRUE)]
  expect_length(wide(name_field(sample_file("names.dmp"))), 1L)
  expect_identical(wide(name_field(file.path(dir, "names.dmp"))),
    wide(name_field(sample_file("names.dmp"))))
})

test_that("the names of a dump of scientific names are written byte for byte", {
  src <- shared_dump("greengenes")
  dir <- withr::local_tempfile()
  write_taxdump(read_taxdump(src), dir)
  expect_identical(unname(tools::md5sum(file.path(dir, "names.dmp"))),
    unname(tools::md5sum(file.path(src, "names.dmp"))))
  back <- read_taxdump(dir)
  g <- read_taxdump(src)
  ids <- g$taxonomy$tax_id
  expect_identical(taxon_lineage(back, ids), taxon_lineage(g, ids))
  expect_identical(taxon_names(back, ids), taxon_names(g, ids))
})

test_that("a subset holds the taxa asked for, their ancestors and the entries into them", {
  x <- read_taxdump(sample_file("taxdump.tar.gz"))
  dir <- withr::local_tempfile()
  # 100 was merged into 12, which was merged into 562; 7 was deleted.
  write_taxdump(x, dir, tax_ids = c(100, 9606, 7))
  y <- read_taxdump(dir)
  keep <- unique(unlist(taxon_lineage(x, c(562, 9606), as_names = FALSE)))
  expect_setequal(y$taxonomy$tax_id, keep)
  expect_identical(taxon_lineage(y, keep), taxon_lineage(x, keep))
  expect_identical(taxon_names(y, keep), taxon_names(x, keep))
  expect_identical(y$merged$new_tax_id[match(c(12L, 100L, 200L), y$merged$old_tax_id)],
    c(562L, 562L, 9606L))
  expect_identical(y$deleted, 7L)
  expect_error(write_taxdump(x, withr::local_tempfile(), tax_ids = 424242),
    class = "morvane_error_argument")
})

test_that("a build from lineages is written and read back alike", {
  x <- read_lineages(c(a = "d__Bacteria;p__Bacillota;g__Bacillus;s__Bacillus subtilis",
    b = "d__Bacteria;p__Pseudomonadota;g__Escherichia;s__Escherichia coli"))
  dir <- withr::local_tempfile()
  write_taxdump(x, dir)
  y <- read_taxdump(dir)
  ids <- key_tax_ids(x, c("a", "b"))
  expect_identical(taxon_lineage_string(y, ids), taxon_lineage_string(x, ids))
  expect_identical(taxdump_answers(y), taxdump_answers(x))
})

test_that("a taxdump opened from a store is written as the one saved", {
  x <- read_taxdump(sample_file("taxdump.tar.gz"))
  store <- withr::local_tempfile()
  save_taxdump(x, store)
  dir <- withr::local_tempfile()
  write_taxdump(open_taxdump(store), dir, tax_ids = c("562", "9606"))
  y <- read_taxdump(dir)
  expect_identical(taxon_lineage(y, c(562, 9606)), taxon_lineage(x, c(562, 9606)))
  expect_identical(taxon_names(y, c(562, 9606)), taxon_names(x, c(562, 9606)))
})

test_that("files already there are kept unless overwrite is TRUE", {
  x <- read_taxdump(sample_file("taxdump.tar.gz"))
  dir <- withr::local_tempfile()
  write_taxdump(x, dir)
  expect_error(write_taxdump(x, dir), class = "morvane_error_argument")
  # A link of a dump's name is replaced, never written through.
  target <- withr::local_tempfile()
  writeLines("keep", target)
  unlink(file.path(dir, "nodes.dmp"))
  file.symlink(target, file.path(dir, "nodes.dmp"))
  write_taxdump(x, dir, overwrite = TRUE)
  expect_identical(readLines(target), "keep")
  expect_identical(Sys.readlink(file.path(dir, "nodes.dmp")), "")
  expect_error(write_taxdump(x, target), class = "morvane_error_argument")
  expect_error(write_taxdump("x", dir), class = "morvane_error_argument")
  expect_identical(list.files(dir, all.files = TRUE, no.. = TRUE),
    c("delnodes.dmp", "merged.dmp", "names.dmp", "nodes.dmp"))
})

test_that("a dump of many chunks, written by several children, is the lines a plain writer makes", {
  # Enough lines for several chunks of each table, more ranks than are
  # written as few values, names of every length, some not ASCII.
  set.seed(5)
  n <- 150000L
  tax_id <- c(1L, sample(2:(3L * n), n - 1L))
  parent <- c(1L, tax_id[pmax(1L, seq_len(n - 1L) - sample(0:50, n - 1L, TRUE))])
  rank <- c("no rank", sample(c("species", "genus", paste0("rank", 1:70)), n - 1L, TRUE))
  sci <- paste0("Taxon ", tax_id, strrep("x", tax_id %% 17L), ifelse(tax_id %% 11L == 0L,
    " \u00e9t\u00e9", ""))
  syn <- sample(n, n %/% 2L)
  name_id <- c(tax_id, tax_id[syn])
  name <- c(sci, paste("syn of", tax_id[syn]))
  class <- rep(c("scientific name", "synonym"), c(n, length(syn)))
  o <- order(name_id, class)
  src <- withr::local_tempfile()
  dir.create(src)
  bar <- function(...) paste0(paste(..., sep = "\t|\t"), "\t|")
  writeLines(bar(tax_id, parent, rank), file.path(src, "nodes.dmp"))
  writeLines(enc2utf8(bar(name_id[o], name[o], "", class[o])), file.path(src, "names.dmp"),
    useBytes = TRUE)
  writeLines(bar(3L * n + 1:70000, sample(tax_id, 70000L, TRUE)), file.path(src, "merged.dmp"))
  writeLines(bar(3L * n + 70001:140000), file.path(src, "delnodes.dmp"))
  out <- withr::local_tempfile()
  write_taxdump(read_taxdump(src), out)
  inherit <- ifelse(tax_id == parent, "0", "1")
  expect_identical(readLines(file.path(out, "nodes.dmp")), bar(tax_id, parent, rank, "", 8L,
    inherit, 1L, inherit, 0L, inherit, 0L, 0L, ""))
  expect_identical(readLines(file.path(out, "names.dmp"), encoding = "UTF-8"),
    bar(name_id[o], name[o], "", class[o]))
  for (f in c("merged.dmp", "delnodes.dmp")) {
    expect_identical(readLines(file.path(out, f)), readLines(file.path(src, f)), info = f)
  }
})

test_that("numbers are written in decimal as format() writes them, signs and every width", {
  v <- c(0L, 1L, -1L, 9L, 10L, -10L, 99999L, 100000L, 123456789L, -2147483647L,
    2147483647L, sample(-5000:5000, 200L))
  w <- morvane:::decimal_width(v)
  out <- morvane:::dmp_digits(raw(sum(w + 1L)), v, cumsum(w + 1L) - 1L)
  out[cumsum(w + 1L)] <- charToRaw("\n")
  expect_identical(strsplit(rawToChar(out), "\n")[[1]], format(v, trim = TRUE))
})

test_that("names taken to lie one after the other in the pool are checked, and found by scanning where they do not", {
  # A whole index whose names follow one another: the ends come from the
  # next starts. A NUL within a name (as in a pool not built that way)
  # makes the writer fall back to the first NUL after each start.
  pools <- list(tiled = c("root", "Bacteria", "Escherichia coli"),
    inner = c("root", "Bact\001eria", "Escherichia coli"))
  for (case in names(pools)) {
    pool <- pools[[case]]
    bytes <- unlist(lapply(pool, function(s) c(charToRaw(s), as.raw(0L))))
    bytes[bytes == as.raw(1L)] <- as.raw(0L)
    env <- list(tax_id = c(1L, 2L, 562L), offset = c(0L, cumsum(nchar(pool) + 1L)[-3L]),
      scientific = c(1L, 1L, 0L), pool = bytes, na_tax_id = integer(0),
      na_offset = integer(0), na_scientific = integer(0))
    nodes <- list(tax_id = c(1L, 2L, 562L), parent = c(1L, 1L, 2L),
      rank = c("no rank", "superkingdom", "species"), named = TRUE,
      merged_old = integer(0), merged_new = integer(0), deleted = integer(0))
    # The names made at once, or in chunks by the children themselves.
    made <- c(nodes, morvane:::index_lines(env, 0L, TRUE))
    expect_true(made$name$tiled)
    chunked <- c(nodes, list(index_chunks = function(cores) morvane:::index_chunks(env, cores),
      index_names = function() morvane:::index_lines(env, NULL, TRUE), name_lines = 3L))
    names <- if (case == "tiled") pool else c("root", "Bact", "Escherichia coli")
    lines <- paste0(c(1L, 2L, 562L), "\t|\t", names, "\t|\t\t|\t",
      c("scientific name", "scientific name", "synonym"), "\t|\n")
    for (part in list(made, chunked)) {
      dir <- withr::local_tempfile()
      dir.create(dir)
      morvane:::dump_write_tables(dir, part)
      expect_identical(readBin(file.path(dir, "names.dmp"), "raw", 1000L),
        charToRaw(paste(lines, collapse = "")), info = case)
    }
  }
})

test_that("the children are shared among the turns within the cores", {
  cases <- list(list(lines = c(3.9e6, 2.6e6, 5.8e5), cores = 14L),
    list(lines = c(100, 5e5, 1e5), cores = 14L), list(lines = c(3.9e6, 2.6e6, 0), cores = 2L),
    list(lines = c(0, 0, 0), cores = 14L), list(lines = c(5, 1e6, 0), cores = 3L))
  for (case in cases) {
    share <- morvane:::dmp_write_shares(case$lines, case$cores)
    some <- case$lines > 0
    expect_identical(share[!some], integer(sum(!some)))
    expect_true(all(share[some] >= 1L))
    expect_identical(sum(share), max(sum(some), if (any(some)) case$cores else 0L))
  }
})

test_that("names in parts of the pool are counted only where they follow one another", {
  # 200,000 names, then bytes of no name (NUL-separated, as a pool with
  # names left out would hold) larger than a third of the pool, then one
  # more name: cut in three, the middle part holds no name.
  n <- 200000L
  text <- c(sprintf("n%07d", seq_len(n)), rep("junk", 1200000L), "last")
  used <- c(seq_len(n), length(text))
  pool_of <- function(v) {
    bytes <- c(charToRaw(paste(v, collapse = "\001")), as.raw(1L))
    bytes[bytes == as.raw(1L)] <- as.raw(0L)
    bytes
  }
  env <- list(tax_id = used, offset = c(0L, cumsum(nchar(text) + 1L))[used],
    scientific = rep(1L, n + 1L), pool = pool_of(text),
    na_tax_id = integer(0), na_offset = integer(0), na_scientific = integer(0))
  expect_null(morvane:::index_chunks(env, 3L))
  clean <- env
  clean$pool <- pool_of(text[used])
  clean$offset <- c(0L, cumsum(nchar(text[used]) + 1L))[seq_along(used)]
  chunks <- morvane:::index_chunks(clean, 3L)
  expect_length(chunks, 3L)
  for (e in list(env, clean)) {
    part <- list(tax_id = 1L, parent = 1L, rank = "no rank", named = TRUE,
      merged_old = integer(0), merged_new = integer(0), deleted = integer(0),
      index_chunks = function(cores) morvane:::index_chunks(e, 3L),
      index_names = function() morvane:::index_lines(e, NULL, TRUE), name_lines = n + 1L)
    dir <- withr::local_tempfile()
    dir.create(dir)
    morvane:::dump_write_tables(dir, part)
    expect_identical(readLines(file.path(dir, "names.dmp")),
      paste0(used, "\t|\t", text[used], "\t|\t\t|\tscientific name\t|"))
  }
})

# Lineages as text: taxon_lineage_text() in memory, write_lineages() to a
# file or connection.

# A dump folder of a random tree (random_tree()) whose scientific names are
# drawn from ASCII and non-ASCII words of many lengths, some taxa with no
# scientific name at all; merged.dmp merges ids outside the tree into
# nodes (one chain of two merges), delnodes.dmp deletes others. Returns the
# folder and the columns the reference walks on.
text_dump <- function(n = 300L, reach = 6L, env = parent.frame()) {
  t <- random_tree(n, reach = reach)
  words <- c("Bacillus", "b", "Escherichia coli", "\u00c6r\u00f8", "caf\u00e9 \u2615",
    "\u6f22\u5b57", "group_1", "environmental samples", strrep("x", 41))
  draw <- function(k) {
    vapply(seq_len(k), function(i) paste(sample(words, sample.int(3L, 1L)), collapse = " "), "")
  }
  sci <- draw(n)
  nameless <- sample.int(n, 5L)
  keep <- setdiff(seq_len(n), nameless)
  spare <- setdiff(seq_len(20L * n), t$tax_id)
  merged_old <- spare[1:4]
  merged_new <- c(t$tax_id[sample.int(n, 3L)], spare[1])
  deleted <- spare[5:7]
  dir <- withr::local_tempfile(.local_envir = env)
  dir.create(dir)
  ranks <- sample(c("no rank", "genus", "species", "clade"), n, TRUE)
  writeLines(paste0(t$tax_id, "\t|\t", t$parent, "\t|\t", ranks, "\t|\t\t|"),
    file.path(dir, "nodes.dmp"))
  lines <- c(paste0(t$tax_id[keep], "\t|\t", sci[keep], "\t|\t\t|\tscientific name\t|"),
    paste0(t$tax_id[nameless], "\t|\t", "only a synonym", "\t|\t\t|\tsynonym\t|"))
  writeBin(charToRaw(enc2utf8(paste0(lines, "\n", collapse = ""))), file.path(dir, "names.dmp"))
  writeLines(paste0(merged_old, "\t|\t", merged_new, "\t|"), file.path(dir, "merged.dmp"))
  writeLines(paste0(deleted, "\t|"), file.path(dir, "delnodes.dmp"))
  sci[nameless] <- NA
  list(dir = dir, tax_id = t$tax_id, parent = t$parent, rank = ranks, sci = enc2utf8(sci),
    merged = stats::setNames(merged_new, merged_old), deleted = deleted, spare = spare)
}

# The lineage text of one tax id, by a walk up the parent links and a
# paste: merged ids followed to their end, NA for those that are not nodes,
# an empty field for a taxon without a name.
ref_text <- function(d, id, sep, root, names) {
  while (!is.na(id) && as.character(id) %in% names(d$merged)) id <- d$merged[[as.character(id)]]
  path <- ref_lineage(d$tax_id, d$parent, id)
  if (anyNA(path)) return(NA_character_)
  if (!root) path <- path[-1L]
  if (!names) return(paste(path, collapse = sep))
  label <- d$sci[match(path, d$tax_id)]
  label[is.na(label)] <- ""
  paste(label, collapse = sep)
}

test_that("lineage texts equal a walk up the tree and a paste, one taxon at a time", {
  set.seed(31)
  d <- text_dump()
  x <- read_taxdump(d$dir)
  ids <- c(d$tax_id, d$tax_id[1:5], NA, as.integer(names(d$merged)), d$deleted, d$spare[10])
  cases <- list(
    list(sep = ";", root = TRUE, names = TRUE),
    list(sep = "; ", root = FALSE, names = TRUE),
    list(sep = "", root = TRUE, names = TRUE),
    list(sep = " \u2192 ", root = TRUE, names = FALSE),
    list(sep = "|", root = FALSE, names = FALSE))
  for (k in cases) {
    want <- vapply(ids, function(i) ref_text(d, i, k$sep, k$root, k$names), "")
    got <- suppressWarnings(taxon_lineage_text(x, ids, sep = k$sep, as_names = k$names,
      root = k$root))
    expect_identical(got, want, info = paste(k, collapse = " "))
  }
  # The root alone, left out, is an empty lineage.
  top <- d$tax_id[d$parent == d$tax_id]
  expect_identical(taxon_lineage_text(x, top, root = FALSE), "")
  expect_identical(taxon_lineage_text(x, integer(0)), character(0))
})

test_that("deep and bushy trees, long texts and small chunks give the same texts", {
  set.seed(7)
  for (reach in c(1L, 3L, 300L)) {
    d <- text_dump(n = 400L, reach = reach)
    x <- read_taxdump(d$dir)
    tx <- x$taxonomy
    ids <- sample(d$tax_id, 600L, TRUE)
    want <- vapply(ids, function(i) ref_text(d, i, "; ", TRUE, TRUE), "")
    rows <- match(ids, d$tax_id)
    for (budget in c(1, 200, 5000, 2^26)) {
      got <- morvane:::lineage_text_rows(x, tx, rows, charToRaw("; "), TRUE, TRUE, budget)
      expect_identical(got, want, info = paste(reach, budget))
    }
  }
})

test_that("tax ids are written as as.character() writes them", {
  v <- c(0L, 1L, 9L, 10L, 99L, 100L, 999999999L, 1000000000L, .Machine$integer.max,
    -1L, -10L, -.Machine$integer.max, 562L)
  d <- morvane:::digit_bytes(v)
  expect_identical(d$len, nchar(as.character(v)))
  expect_identical(rawToChar(d$bytes), paste(v, collapse = ""))
})

test_that("non-ASCII names keep their UTF-8 bytes and encoding", {
  set.seed(3)
  d <- text_dump(n = 50L)
  x <- read_taxdump(d$dir)
  got <- taxon_lineage_text(x, d$tax_id)
  want <- vapply(d$tax_id, function(i) ref_text(d, i, ";", TRUE, TRUE), "")
  wide <- grepl("[^\001-\177]", want, useBytes = TRUE)
  expect_true(any(wide))
  expect_identical(Encoding(got[wide]), rep("UTF-8", sum(wide)))
  expect_identical(lapply(got, charToRaw), lapply(want, charToRaw))
})

test_that("merged tax ids warn as taxon_lineage() warns and give their current taxon", {
  x <- read_taxdump(local_dump_dir())
  ids <- c(100L, 12L, 7L, 77L, NA, 562L)
  w_text <- tryCatch(taxon_lineage_text(x, ids), warning = function(w) w)
  w_plain <- tryCatch(taxon_lineage(x, ids), warning = function(w) w)
  expect_identical(class(w_text), class(w_plain))
  expect_identical(conditionMessage(w_text), conditionMessage(w_plain))
  got <- suppressWarnings(taxon_lineage_text(x, ids))
  expect_identical(got[1:2], got[c(6, 6)])
  expect_identical(got[3:5], rep(NA_character_, 3))
  # A taxonomy alone has no names: tax ids, and no merged ids to follow.
  tx <- read_taxonomy(sample_file("nodes.dmp"))
  expect_identical(taxon_lineage_text(tx, 562L, sep = ";"),
    paste(taxon_lineage(tx, 562L)[[1]], collapse = ";"))
})

# The bytes of lines from which write_lineages() forks children, `bytes`
# until the caller's frame ends.
local_fork_bytes <- function(bytes, env = parent.frame()) {
  local_package_value("lines_fork_bytes", bytes, env)
}

test_that("write_lineages() writes the in-memory texts joined by lines, in any chunks", {
  set.seed(11)
  d <- text_dump(n = 200L)
  x <- read_taxdump(d$dir)
  ids <- c(sample(d$tax_id, 300L, TRUE), NA, as.integer(names(d$merged)), d$deleted)
  lineage <- suppressWarnings(taxon_lineage_text(x, ids, sep = " > "))
  lineage_ids <- suppressWarnings(taxon_lineage_text(x, ids, sep = " > ", as_names = FALSE))
  name <- suppressWarnings(taxon_names(x, ids))
  rank <- suppressWarnings(taxon_rank(x, ids))
  field <- function(v, na) ifelse(is.na(v), na, v)
  found <- !is.na(lineage)
  # A taxon without a name has an empty name field, as in its lineage.
  name[found & is.na(name)] <- ""
  lines <- function(na, cols) {
    all <- list(tax_id = field(as.character(ids), na), lineage = field(lineage, na),
      lineage_tax_ids = field(lineage_ids, na), name = field(name, na),
      rank = field(rank, na))
    paste0(do.call(paste, c(unname(all[cols]), sep = "\t")), "\n", collapse = "")
  }
  cols <- c("tax_id", "lineage", "lineage_tax_ids", "name", "rank")
  want <- charToRaw(enc2utf8(paste0(paste(cols, collapse = "\t"), "\n", lines("", cols))))
  # In one process, and by forked children, each writing a run of chunks
  # to a file of its own, joined in order and removed.
  left <- function() list.files(tempdir(), "^morvane-lines-")
  before <- left()
  for (fork in c(Inf, 0)) {
    local_fork_bytes(fork)
    for (chunk in c(1L, 7L, 100000L)) {
      f <- withr::local_tempfile()
      suppressWarnings(write_lineages(x, ids, f, sep = " > ", chunk_size = chunk))
      expect_identical(readBin(f, "raw", file.size(f)), want, info = paste(fork, chunk))
    }
    # Chosen columns in their given order, another NA text, no header, into
    # connections: binary, not yet open, and text.
    cols <- c("rank", "lineage_tax_ids", "tax_id")
    want_na <- charToRaw(lines("NA", cols))
    con <- rawConnection(raw(0), "wb")
    suppressWarnings(write_lineages(x, ids, con, sep = " > ", columns = cols, header = FALSE,
      na = "NA", chunk_size = 50L))
    expect_identical(rawConnectionValue(con), want_na, info = fork)
    close(con)
    f <- withr::local_tempfile()
    suppressWarnings(write_lineages(x, ids, file(f), sep = " > ", columns = cols,
      header = FALSE, na = "NA", chunk_size = 9L))
    expect_identical(readBin(f, "raw", file.size(f)), want_na, info = fork)
  }
  expect_identical(left(), before)
  want <- want_na
  out <- character(0)
  con <- textConnection("out", "w", local = TRUE)
  suppressWarnings(write_lineages(x, ids, con, sep = " > ", columns = cols, header = FALSE,
    na = "NA"))
  close(con)
  expect_identical(paste0(out, "\n", collapse = ""), rawToChar(want))
})

test_that("a run of chunks whose child fails is made again, and its error raised", {
  skip_on_os("windows")
  parent <- Sys.getpid()
  chunk <- function(k) {
    if (k == 2L && Sys.getpid() != parent) stop("lost in the child")
    if (k == 9L) morvane:::abort("the chunk cannot be made", "input")
    charToRaw(paste0("chunk ", k, "\n"))
  }
  want <- charToRaw(paste0("chunk ", 1:5, "\n", collapse = ""))
  f <- withr::local_tempfile()
  out <- morvane:::lineage_output(f, NULL)
  expect_no_warning(morvane:::lines_forked(chunk, list(1:2, 3L, 4:5), out))
  expect_identical(readBin(f, "raw", file.size(f)), want)
  con <- rawConnection(raw(0), "wb")
  out <- morvane:::lineage_output(con, NULL)
  morvane:::lines_forked(chunk, list(1L, 2:4, 5L), out)
  expect_identical(rawConnectionValue(con), want)
  close(con)
  out <- morvane:::lineage_output(f, NULL)
  expect_error(morvane:::lines_forked(chunk, list(1:3, 8:9), out),
    class = "morvane_error_input")
  close(out$con)
  expect_identical(list.files(tempdir(), "^morvane-lines-"), character(0))
})

test_that("write_lineages() without the root, or with an empty separator, matches too", {
  set.seed(12)
  d <- text_dump(n = 150L, reach = 2L)
  x <- read_taxdump(d$dir)
  ids <- c(sample(d$tax_id, 200L, TRUE), d$tax_id[d$parent == d$tax_id], NA)
  for (k in list(list(sep = ";", root = FALSE), list(sep = "", root = TRUE))) {
    lineage <- taxon_lineage_text(x, ids, sep = k$sep, root = k$root)
    lineage_ids <- taxon_lineage_text(x, ids, sep = k$sep, root = k$root, as_names = FALSE)
    want <- paste0(ifelse(is.na(lineage), "-", lineage), "\t",
      ifelse(is.na(lineage_ids), "-", lineage_ids), "\n", collapse = "")
    f <- withr::local_tempfile()
    write_lineages(x, ids, f, sep = k$sep, root = k$root, header = FALSE, na = "-",
      columns = c("lineage", "lineage_tax_ids"), chunk_size = 37L)
    expect_identical(readBin(f, "raw", file.size(f)), charToRaw(enc2utf8(want)),
      info = paste(k, collapse = " "))
  }
})

test_that("the name of a line is the taxon's name, the root's too when its lineage leaves it out", {
  set.seed(13)
  d <- text_dump(n = 60L, reach = 2L)
  x <- read_taxdump(d$dir)
  ids <- c(d$tax_id[d$parent == d$tax_id], sample(d$tax_id, 20L, TRUE))
  f <- withr::local_tempfile()
  write_lineages(x, ids, f, root = FALSE, header = FALSE, columns = c("tax_id", "name"))
  name <- taxon_names(x, ids)
  want <- paste0(ids, "\t", ifelse(is.na(name), "", name), "\n", collapse = "")
  expect_identical(readBin(f, "raw", file.size(f)), charToRaw(enc2utf8(want)))
})

test_that("write_lineages() of a taxonomy writes tax ids and ranks", {
  tx <- read_taxonomy(sample_file("nodes.dmp"))
  f <- withr::local_tempfile()
  write_lineages(tx, c(562L, 9606L, 77L), f, header = FALSE)
  want <- c(paste("562", paste(taxon_lineage(tx, 562L)[[1]], collapse = ";"), "species",
    sep = "\t"), paste("9606", paste(taxon_lineage(tx, 9606L)[[1]], collapse = ";"),
    "species", sep = "\t"), "77\t\t")
  expect_identical(readLines(f), want)
  write_lineages(tx, integer(0), f)
  expect_identical(readLines(f), "tax_id\tlineage_tax_ids\trank")
})

test_that("bad arguments are argument errors that name the argument", {
  x <- read_taxdump(local_dump_dir())
  tx <- read_taxonomy(sample_file("nodes.dmp"))
  f <- withr::local_tempfile()
  dir <- withr::local_tempfile()
  dir.create(dir)
  bad <- list(
    sep = function() taxon_lineage_text(x, 562L, sep = NA_character_),
    sep = function() taxon_lineage_text(x, 562L, sep = c(";", ",")),
    as_names = function() taxon_lineage_text(tx, 562L, as_names = TRUE),
    root = function() taxon_lineage_text(x, 562L, root = NA),
    tax_ids = function() taxon_lineage_text(x, "E. coli"),
    sep = function() write_lineages(x, 562L, f, sep = "\t"),
    na = function() write_lineages(x, 562L, f, na = "\n"),
    columns = function() write_lineages(x, 562L, f, columns = "lineages"),
    columns = function() write_lineages(x, 562L, f, columns = c("rank", "rank")),
    columns = function() write_lineages(tx, 562L, f, columns = "name"),
    chunk_size = function() write_lineages(x, 562L, f, chunk_size = 0),
    header = function() write_lineages(x, 562L, f, header = "yes"),
    file = function() write_lineages(x, 562L, dir),
    file = function() write_lineages(x, 562L, 3),
    file = function() write_lineages(x, 562L, file.path(dir, "no", "such", "folder.tsv")))
  for (i in seq_along(bad)) {
    e <- expect_error(bad[[i]](), class = "morvane_error_argument")
    expect_identical(e$arg, names(bad)[i])
  }
  writeLines("", f)
  con <- file(f, "r")
  on.exit(close(con))
  e <- expect_error(write_lineages(x, 562L, con), class = "morvane_error_argument")
  expect_identical(e$arg, "file")
})

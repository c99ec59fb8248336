# Every kind of error and warning that the exported functions signal, each
# told apart by its class alone: one row a kind.

# A dump folder of a few lines a file: a root with a group of two taxa, 3
# and 4, that share a synonym ("Delta") and have ranks outside the major
# ones. `merged` and `deleted` are the lines of merged.dmp and delnodes.dmp.
tiny_dump_dir <- function(merged = character(0), deleted = character(0),
                          env = parent.frame()) {
  dir <- withr::local_tempfile(.local_envir = env)
  dir.create(dir)
  cat(dmp_lines(c(1, 2, 3, 4), c(1, 1, 2, 2), c("no rank", "cohort", "tribe", "tribe")),
    sep = "", file = file.path(dir, "nodes.dmp"))
  cat(dmp_lines(c(1, 2, 3, 4, 3, 4), c("root", "Alpha", "Beta", "Gamma", "Delta", "Delta"), "",
    c(rep("scientific name", 4L), "synonym", "synonym")), sep = "",
    file = file.path(dir, "names.dmp"))
  cat(merged, sep = "", file = file.path(dir, "merged.dmp"))
  cat(deleted, sep = "", file = file.path(dir, "delnodes.dmp"))
  dir
}

# The condition that `expr` signals first, of the root `root`, with the
# classes of the warnings before it (`before`).
first_condition <- function(expr, root) {
  before <- list()
  got <- tryCatch(withCallingHandlers(expr, warning = function(w) {
    if (root == "error") {
      before[[length(before) + 1L]] <<- class(w)
      invokeRestart("muffleWarning")
    }
  }), condition = function(cnd) if (inherits(cnd, root)) cnd else NULL)
  if (!is.null(got)) got$before <- before
  got
}

test_that("each kind of error has its class under morvane_error", {
  x <- read_taxdump(sample_file("taxdump.tar.gz"))
  no_nodes <- withr::local_tempfile(fileext = ".tar.gz")
  only_names <- tiny_dump_dir()
  unlink(file.path(only_names, c("nodes.dmp", "merged.dmp", "delnodes.dmp")))
  withr::with_dir(only_names, utils::tar(no_nodes, "names.dmp", compression = "gzip"))
  empty <- withr::local_tempfile()
  dir.create(empty)
  # A NUL byte in a text field: the native reader's own error.
  nul <- local_dmp_file("1\t|\t1\t|\tno", as.raw(0), "rank\t|\n")
  cases <- list(
    list(quote(taxon_rank(x, 1.5)), "argument"),
    list(quote(read_taxdump(tiny_dump_dir(deleted = dmp_lines("abc")))), "input"),
    list(quote(read_dmp(nul, c("integer", "integer", "character"))), "input"),
    list(quote(read_taxonomy(nul)), "input"),
    list(quote(read_taxdump(tiny_dump_dir(merged = dmp_lines(c(5, 6), c(6, 5))))), "input"),
    list(quote(read_taxdump(no_nodes)), "archive"),
    list(quote(open_taxdump(empty)), "store"),
    list(quote(write_taxdump(x, "/proc/self/no/such/folder")), "argument"),
    list(quote(taxdump_download(dir = empty,
      url = paste0("file://", file.path(empty, "taxdump.tar.gz")))), "download")
  )
  for (case in cases) {
    e <- first_condition(eval(case[[1]]), "error")
    label <- paste(deparse(case[[1]]), collapse = " ")
    expect_s3_class(e, paste0("morvane_error_", case[[2]]))
    expect_s3_class(e, "morvane_error")
    expect_identical(e$call[[1]], case[[1]][[1]], label = label)
    # Nothing on the way is a warning of base R's.
    for (w in e$before) expect_true("morvane_warning" %in% w, label = label)
  }
})

test_that("each kind of warning has its class under morvane_warning", {
  x <- read_taxdump(sample_file("taxdump.tar.gz"))
  tiny <- read_taxdump(tiny_dump_dir())
  cases <- list(
    list(quote(taxon_rank(x, 12)), "merged"),
    list(quote(taxon_lca(x, c(562, 7))), "deleted"),
    list(quote(taxon_lca(x, c(562, 99999))), "unknown"),
    list(quote(taxon_lca(x, c(562, NA))), "missing"),
    list(quote(taxon_id(x, "Escherichia coli K-12", clean = TRUE)), "dropped"),
    list(quote(taxon_id(tiny, "Delta")), "ambiguous"),
    list(quote(taxon_ranks(tiny, 3)), "ranks"),
    list(quote(read_taxdump(tiny_dump_dir(merged = dmp_lines(3, 4)))), "input"),
    list(quote(taxon_lineage(x, 562, names = TRUE)), "deprecated")
  )
  if (requireNamespace("ape", quietly = TRUE)) {
    cases <- c(cases, list(list(quote(taxon_subtree(x, c(562, 9606, 99999))), "unknown")))
  }
  for (case in cases) {
    w <- first_condition(eval(case[[1]]), "warning")
    expect_s3_class(w, paste0("morvane_warning_", case[[2]]))
    expect_s3_class(w, "morvane_warning")
  }
})

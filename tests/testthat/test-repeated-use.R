# Many calls in one session: the same results every time, and no memory or
# file handle left behind by any of them.

# Calls f() 200 times after a first call; returns how many results were
# identical to the first, the change in open files and the growth of resident
# memory (KiB) once R has collected its garbage.
repeat_call <- function(f, times = 200L) {
  first <- f()  # the first call fills R's string cache and grows its heap
  invisible(gc())
  fds <- open_fd_count()
  rss <- proc_status_kib("VmRSS")
  same <- 0L
  for (i in seq_len(times)) same <- same + identical(f(), first)
  invisible(gc())
  list(first = first, same = same, fds = open_fd_count() - fds,
    rss = proc_status_kib("VmRSS") - rss)
}

test_that("200 reads and 200 name index builds of names.dmp repeat exactly and leak nothing", {
  path <- shared_dump("greengenes", "names.dmp")
  calls <- list(
    read = function() morvane:::native_dmp_read(path, c(1L, 2L, 2L, 2L)),
    names = function() morvane:::native_dmp_names(path, "synonym"))
  for (routine in names(calls)) {
    run <- repeat_call(calls[[routine]])
    expect_length(run$first[[1]], 3094L)
    expect_identical(run$same, 200L, label = routine)
    expect_identical(run$fds, 0L, label = routine)
    # A leaked reader buffer or name pool costs at least the 137 KB of the
    # file per call, 27 MB over 200 calls. Under ASan freed memory sits in
    # quarantine, so the figure means nothing there.
    if (!nzchar(Sys.getenv("MORVANE_SANITIZED"))) expect_lt(run$rss, 8192, label = routine)
  }
})

# Memory in use (MB) once R has collected all it can, finalizers included.
mb_in_use <- function() {
  invisible(gc())
  invisible(gc())
  sum(gc()[, 2])
}

test_that("opened taxdumps, used and dropped, free what they read", {
  skip_if(nzchar(Sys.getenv("MORVANE_SANITIZED")), "freed memory sits in quarantine")
  small <- withr::local_tempfile()
  save_taxdump(read_taxdump(local_dump_dir()), small)
  use <- function(path) {
    y <- open_taxdump(path)
    list(taxon_lineage(y, 562L, TRUE), taxon_id(y, "Escherichia coli"))
  }
  first <- use(small)
  for (i in 1:500) use(small)
  before <- mb_in_use()
  same <- 0L
  for (i in 1:12000) same <- same + identical(use(small), first)
  expect_identical(same, 12000L)
  # What one open reads and makes is some 20 KB: 12,000 kept would be
  # 240 MB.
  expect_lt(mb_in_use() - before, 4)

  # A store of 300,000 nodes and names: each open reads some 30 MB.
  set.seed(9)
  n <- 300000L
  dir <- withr::local_tempfile()
  dir.create(dir)
  file.copy(local_nodes_file(seq_len(n), pmax(1L, seq_len(n) - sample.int(40L, n, TRUE))),
    file.path(dir, "nodes.dmp"))
  file.copy(local_names_dmp(seq_len(n), paste("taxon", seq_len(n))), file.path(dir, "names.dmp"))
  big <- withr::local_tempfile()
  save_taxdump(read_taxdump(dir), big)
  use_big <- function() {
    y <- open_taxdump(big)
    list(taxon_lineage(y, n, TRUE), taxon_id(y, "taxon 77"), y$taxonomy$rank[1])
  }
  use_big()
  before <- mb_in_use()
  for (i in 1:6) use_big()
  expect_lt(mb_in_use() - before, 10)
})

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

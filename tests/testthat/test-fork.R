# Forked work, then a process run by processx (as GNU tar is), then forked
# work again: parallel must still reap its children, or R waits ten seconds
# at exit and says it could not terminate them.
test_that("forks after a processx run leave no child behind at exit", {
  skip_on_os("windows")
  skip_if_not_installed("processx")
  skip_if(morvane:::fork_cores() < 2L, "one core only")
  script <- withr::local_tempfile(fileext = ".R")
  writeLines(c(
    "library(morvane)",
    "fork <- function() morvane:::fork_lapply(1:4, function(i) i)",
    "stopifnot(identical(fork(), as.list(1:4)))",
    "invisible(processx::run('true'))",
    "stopifnot(identical(fork(), as.list(1:4)))",
    "Sys.sleep(0.5)",
    "cat('zombies:', sum(vapply(list.files('/proc', '^[0-9]+$', full.names = TRUE), function(d) {",
    "  s <- tryCatch(readLines(file.path(d, 'status'), 8L), error = function(e) '')",
    "  any(s == paste0('PPid:\\t', Sys.getpid())) && any(grepl('^State:\\tZ', s))",
    "}, NA)), '\\n')"), script)
  # The child starts without the setting that this session's morvane made.
  env <- Sys.getenv()
  env <- c(env[!names(env) %in% c("PROCESSX_NOTIFY_OLD_SIGCHLD", "R_LIBS")],
    R_LIBS = paste(.libPaths(), collapse = ":"))
  started <- Sys.time()
  run <- processx::run(file.path(R.home("bin"), "Rscript"), script, error_on_status = FALSE,
    timeout = 60, env = env)
  took <- as.numeric(difftime(Sys.time(), started, units = "secs"))
  expect_identical(run$status, 0L)
  expect_match(run$stdout, "zombies: 0", fixed = TRUE)
  expect_no_match(run$stderr, "shutting down parallel", fixed = TRUE)
  expect_lt(took, 8)
})

test_that("the option morvane.cores caps the children, 1 forking none", {
  skip_on_os("windows")
  withr::local_envvar(`_R_CHECK_LIMIT_CORES_` = "")
  machine <- min(16L, parallel::detectCores())
  for (cap in list(NULL, 1L, 2, 1e9)) {
    withr::local_options(morvane.cores = cap)
    expect_identical(morvane:::fork_cores_up_to(16L), as.integer(min(machine, cap %||% 16L)),
      info = format(cap))
  }
  # With one, the work is done in this process: a child's pid would differ.
  withr::local_options(morvane.cores = 1L)
  expect_identical(unlist(morvane:::fork_lapply(1:3, function(i) Sys.getpid())),
    rep(Sys.getpid(), 3L))
  for (bad in list(0L, 1.5, NA, "4", c(2L, 3L))) {
    withr::local_options(morvane.cores = bad)
    expect_error(morvane:::fork_cores(), "morvane.cores", class = "morvane_error_argument",
      info = format(bad))
  }
})

# The child process of bench_fresh() (common.R): Rscript child.R JOB RESULT.
# Reads the job, attaches its packages, runs its setup untimed, then times
# each of its functions with bench_time() and saves the times to RESULT.
local({
  paths <- commandArgs(TRUE)
  job <- readRDS(paths[1])
  assign("bench_child", TRUE, globalenv())
  source(file.path(job$lib, "common.R"), chdir = TRUE)
  suppressPackageStartupMessages(for (p in job$packages) library(p, character.only = TRUE))
  if (!is.null(job$options)) job$options()
  # An environment, so that a function can leave a value for the next one.
  a <- list2env(if (is.null(job$setup)) job$args else job$setup(job$args))
  # Every value stays alive until the end, as it would in a script that
  # assigns each result in turn.
  values <- vector("list", length(job$funs))
  times <- t(vapply(seq_along(job$funs), function(k) {
    bench_time(function() values[[k]] <<- job$funs[[k]](a), job$gc_first)
  }, numeric(5)))
  rownames(times) <- names(job$funs)
  saveRDS(times, paths[2])
})

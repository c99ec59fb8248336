# What every bench script shares: the small-mode switch, the one timer, the
# one memory reader, the one fresh-process runner and its kin for PSOCK
# workers, a view of a name index's vectors, and (from build.R beside this
# file) the data builders.
#
# Each script sources this file with the same line, which finds bench/lib/
# beside the script, or under the working folder when the script is sourced
# from the repository root:
#
#   source(file.path(dirname(sub("^--file=", "", grep("^--file=", c(commandArgs(FALSE), "--file=bench/."), value = TRUE)[1])), "lib", "common.R"), chdir = TRUE)
#
# chdir = TRUE makes this folder the working one while it is sourced, which
# is how bench_lib below learns where it is.

bench_lib <- normalizePath(getwd())

# Whether the bench script runs in its small mode (MORVANE_BENCH_SMALL=1): tiny
# data, a round or two, so that CI can run every script in well under a minute.
bench_small <- function() identical(Sys.getenv("MORVANE_BENCH_SMALL"), "1")

# A field of /proc/self/status ("VmRSS", "VmHWM", ...) in MiB.
bench_memory <- function(field) {
  line <- grep(paste0("^", field, ":"), readLines("/proc/self/status"), value = TRUE)
  as.numeric(gsub("[^0-9]", "", line)) / 1024
}

# The one timer: calls f() once and returns, as a named vector,
#   seconds     elapsed
#   cpu         user and system seconds, of this process and its children
#   gc_seconds  seconds R's collector spent during the call
#   peak_mib    how far resident memory peaked above its level before the
#               call (VmHWM is the process's peak, so this is exact only for
#               the first call of a process; later calls show a lower bound)
#   kept_mib    R memory (cons cells and vectors) that the result still holds
# With gc_first a full collection runs before the call, as system.time()
# does by default, and kept_mib is measured; without it the call meets R's
# heap as it is, and kept_mib is NA. The value of f() is dropped: a caller
# that needs it assigns it inside f (`function() res <<- g(x)`).
bench_time <- function(f, gc_first = TRUE) {
  used <- function() sum(gc()[, 2])
  used_before <- if (gc_first) used() else NA_real_
  rss_before <- bench_memory("VmRSS")
  gc_before <- gc.time()[[1]]
  t <- system.time(x <- f(), gcFirst = FALSE)
  gc_seconds <- gc.time()[[1]] - gc_before
  peak <- bench_memory("VmHWM")
  kept <- if (gc_first) used() - used_before else NA_real_
  c(seconds = t[["elapsed"]],
    cpu = t[["user.self"]] + t[["sys.self"]] + t[["user.child"]] + t[["sys.child"]],
    gc_seconds = gc_seconds, peak_mib = peak - rss_before, kept_mib = kept)
}

# A function with the global environment for its own, so that it is
# serialized with its code only (not with the frame it was made in) and finds
# what it uses, on the other side, in that side's global environment.
bench_strip <- function(g) {
  if (!is.null(g)) environment(g) <- globalenv()
  g
}

# The one fresh-process runner. Runs f(a) in a new R process, timed there by
# bench_time(), and returns bench_time()'s vector; `f` may also be a named
# list of functions, timed one after the other in the same process, each
# value kept until the process ends, giving a matrix with a row per function.
#   args      a list handed to `setup`, or else to the functions as `a`
#   setup     NULL, or a function of args run untimed in the child before the
#             timings (reading saved objects, say), returning the list for `a`
# `a` reaches the functions as an environment made from that list, so that
# one function can leave its value for the next (`a$ix <- readRDS(a$file)`).
#   packages  attached in the child before setup
#   options   a function run in the child after the packages are attached
#             (data.table::setDTthreads(1), say)
# The functions are serialized with their code only: they must reach
# everything they use through `a` or a package (their environment is the
# child's global one, which holds only this file's definitions).
bench_fresh <- function(f, args = list(), setup = NULL, packages = "morvane",
                        options = NULL, gc_first = TRUE, dir = tempdir()) {
  funs <- if (is.function(f)) list(f) else f
  strip <- bench_strip
  job <- tempfile("bench-job-", dir, ".rds")
  result <- tempfile("bench-result-", dir, ".rds")
  on.exit(unlink(c(job, result)))
  saveRDS(list(lib = bench_lib, funs = lapply(funs, strip), args = args,
    setup = strip(setup), packages = packages, options = strip(options),
    gc_first = gc_first), job)
  status <- system2(file.path(R.home("bin"), "Rscript"),
    shQuote(c(file.path(bench_lib, "child.R"), job, result)))
  if (status != 0L || !file.exists(result)) stop("a bench child process failed (status ", status, ")")
  times <- readRDS(result)
  if (is.function(f)) times[1L, ] else times
}

# Workers of R's parallel package that time as bench_fresh()'s child does: a
# PSOCK cluster of n workers, each with this session's library paths, this
# file's definitions (bench_time() among them) and `packages` attached.
bench_cluster <- function(n, packages = "morvane") {
  cl <- parallel::makePSOCKcluster(n)
  ok <- FALSE
  on.exit(if (!ok) parallel::stopCluster(cl))
  parallel::clusterCall(cl, bench_strip(function(lib, paths, packages) {
    .libPaths(paths)
    assign("bench_child", TRUE, globalenv())
    source(file.path(lib, "common.R"), chdir = TRUE)
    suppressPackageStartupMessages(for (p in packages) library(p, character.only = TRUE))
    NULL
  }), bench_lib, .libPaths(), packages)
  ok <- TRUE
  cl
}

# Times f(a) on every worker of a bench_cluster() with bench_time(), there,
# and returns a matrix of bench_time()'s figures with a row per worker: the
# worker's own time, without the sending and receiving. `a` is an
# environment made from `args`, as in bench_fresh(); f is serialized with
# its code only, and its value is dropped, so a function that leaves
# something for later calls on the worker assigns it in the worker's global
# environment.
bench_workers <- function(cl, f, args = list(), gc_first = TRUE) {
  times <- parallel::clusterCall(cl, bench_strip(function(f, args, gc_first) {
    a <- list2env(args)
    bench_time(function() f(a), gc_first)
  }), bench_strip(f), args, gc_first)
  do.call(rbind, times)
}

# The vectors of a name index as a list (pool, offset, tax_id, scientific,
# na_tax_id, na_scientific, na_offset, file), whether the index keeps them in
# an environment `data` or holds them itself.
index_parts <- function(index) {
  if (is.environment(index$data)) as.list(index$data) else unclass(index)
}

# The child process of bench_fresh() needs none of the data builders: it
# stays as lean as the contender's own setup.
if (!exists("bench_child", inherits = FALSE)) source("build.R")

# The contenders named `compared` once more, as "<name>_before", each run
# with R_LIBS set to the library `before` (MORVANE_BENCH_BEFORE: the code
# before a change, timed in the same rounds; fresh processes inherit
# R_LIBS). Without it, the contenders as they are.
bench_before <- function(contenders, compared, before = Sys.getenv("MORVANE_BENCH_BEFORE")) {
  if (!nzchar(before)) return(contenders)
  for (k in compared) contenders[[paste0(k, "_before")]] <- bench_in_lib(contenders[[k]], before)
  contenders
}

# f() run with R_LIBS set to `lib`, and set back after.
bench_in_lib <- function(f, lib) {
  force(f)
  force(lib)
  function() {
    libs <- Sys.getenv("R_LIBS")
    Sys.setenv(R_LIBS = lib)
    on.exit(Sys.setenv(R_LIBS = libs))
    f()
  }
}

# Each contender once a round, every other round in the reverse order, so
# that no contender always runs in the same place after the others (a warm
# cache, a calmer machine). The values of each, by contender, joined round
# after round with `combine` (c(), or rbind() for several figures a run).
bench_rounds <- function(contenders, rounds, combine = c) {
  times <- list()
  for (r in seq_len(rounds)) {
    order <- if (r %% 2L) names(contenders) else rev(names(contenders))
    for (k in order) times[[k]] <- combine(times[[k]], contenders[[k]]())
  }
  times[names(contenders)]
}

# Where the chunks of a hit file are answered: in this process, on the
# workers of a `parallel` cluster, or as futures of the plan the user set
# (future::plan()). A worker never receives the taxdump: it opens the store
# that the taxdump was opened from (or a temporary store written for it)
# once, checks that it is the very store (its manifest's seal), and keeps it
# for the tasks that follow.

# What a worker keeps between tasks: the store it opened and the maps it
# was sent, under keys.
hit_worker_cache <- new.env(parent = emptyenv())
# The calls of this process that sent a map to workers, counted.
hit_calls <- new.env(parent = emptyenv())
hit_calls$n <- 0

# The store of the taxdump `x`: its folder and manifest seal, for a taxdump
# opened from a store whose taxonomy is not loaded yet or was; otherwise a
# temporary store written for the run (`made`, removed by the caller).
hit_store <- function(x, call) {
  if (!is_taxdump(x)) {
    stop_arg("cluster", paste0("needs `x` to be a taxdump (read_taxdump() or open_taxdump()), ",
      "whose store each worker opens; not ", describe(x), "."), call)
  }
  re <- hit_store_of(x)
  if (!is.null(re)) return(c(re, list(made = NULL)))
  path <- tempfile("morvane-hits-store-")
  save_taxdump(x, path)
  c(hit_store_of(open_taxdump(path)), list(made = path))
}

hit_store_of <- function(x) {
  part <- .subset2(x, "taxonomy")
  if (!inherits(part, "morvane_store_part")) return(NULL)
  dir <- .subset2(part, "store")
  seal <- .subset2(part, "manifest")
  if (!is.character(dir) || !is.character(seal)) return(NULL)
  list(dir = dir, seal = seal)
}

# On a worker: the taxdump of the store, opened once per store.
hit_worker_taxdump <- function(store) {
  key <- paste(store$dir, store$seal)
  if (identical(hit_worker_cache$key, key)) return(hit_worker_cache$taxdump)
  td <- open_taxdump(store$dir)
  if (!identical(hit_store_of(td)$seal, store$seal)) {
    abort(paste0("the taxdump store '", store$dir, "' was written again while the hits ",
      "were answered; open it again with open_taxdump()."), "store")
  }
  hit_worker_cache$key <- key
  hit_worker_cache$taxdump <- td
  td
}

# On a worker: keeps `value` under `key` (a map sent once) and opens the
# store; an error comes back as its condition (hit_task_remote()).
hit_setup_remote <- function(store, key, value) {
  tryCatch({
    if (!is.null(key)) assign(key, value, envir = hit_worker_cache)
    hit_worker_taxdump(store)
    NULL
  }, error = function(e) structure(list(error = e), class = "morvane_hit_failure"))
}

# A task as run on a worker: any error comes back as its condition, to be
# raised again, with its class, where the tasks were sent from.
hit_task_remote <- function(task, ctx, fun) {
  tryCatch({
    if (!is.null(ctx$map_key)) ctx$opts$map <- get(ctx$map_key, envir = hit_worker_cache)
    fun(task, ctx, hit_worker_taxdump(ctx$store))
  }, error = function(e) structure(list(error = e), class = "morvane_hit_failure"))
}

# The runner of the tasks: `run(tasks)`, the list of their results in
# order; `width`, how many tasks go out at once; `workers`, how many run at
# once; `stop()`, what to undo at the end.
hit_runner <- function(x, cluster, ctx, fun, call) {
  future <- is.null(cluster) && hit_future_set()
  if (is.null(cluster) && !future) {
    return(list(run = function(tasks) lapply(tasks, fun, ctx = ctx, x = x), width = 1L,
      workers = 1L, ctx = ctx, stop = function() NULL))
  }
  if (!future && !inherits(cluster, "cluster")) {
    stop_arg("cluster", paste0("must be NULL or a cluster of the parallel package ",
      "(parallel::makeCluster()), not ", describe(cluster), "."), call)
  }
  store <- hit_store(x, call)
  ctx$store <- store[c("dir", "seal")]
  # Each worker's fread shares the threads that one would use.
  threads <- function(workers) {
    if (requireNamespace("data.table", quietly = TRUE)) {
      max(1L, data.table::getDTthreads() %/% workers)
    }
  }
  undo <- function() if (!is.null(store$made)) remove_made(store$made)
  if (future) {
    workers <- max(1L, as.integer(future::nbrOfWorkers()))
    ctx$threads <- threads(workers)
    run <- function(tasks) {
      fs <- lapply(tasks, function(task) {
        future::future(hit_task_remote(task, ctx, fun), packages = "morvane", seed = NULL,
          globals = list(hit_task_remote = hit_task_remote, task = task, ctx = ctx, fun = fun))
      })
      hit_raise(lapply(fs, future::value), call)
    }
  } else {
    workers <- length(cluster)
    ctx$threads <- threads(workers)
    key <- NULL
    if (!is.null(ctx$opts$map)) {
      # A key of this process and call, made without touching the user's
      # random numbers.
      hit_calls$n <- hit_calls$n + 1
      key <- paste("map", Sys.getpid(), hit_calls$n)
      ctx$map_key <- key
    }
    failed <- tryCatch(parallel::clusterCall(cluster, hit_setup_remote, ctx$store, key,
      ctx$opts$map), error = function(e) e)
    if (inherits(failed, "error")) {
      undo()
      abort(paste0("the workers of `cluster` could not be set up: ", conditionMessage(failed)),
        "argument", call, arg = "cluster")
    }
    if (any(vapply(failed, inherits, NA, "morvane_hit_failure"))) {
      undo()
      hit_raise(failed, call)
    }
    ctx$opts$map <- NULL
    run <- function(tasks) {
      hit_raise(parallel::clusterApplyLB(cluster, tasks, hit_task_remote, ctx, fun), call)
    }
  }
  list(run = run, width = workers, workers = workers, ctx = ctx, stop = undo)
}

# Whether the user set a future plan that runs elsewhere than here.
hit_future_set <- function() {
  requireNamespace("future", quietly = TRUE) && !inherits(future::plan(), "uniprocess")
}

# The results of remote tasks, an error among them raised here: the
# package's own as it is, any other (a worker without the package, say)
# as an error of the workers.
hit_raise <- function(results, call) {
  for (r in results) {
    if (!inherits(r, "morvane_hit_failure")) next
    if (inherits(r$error, "morvane_error")) stop(r$error)
    stop_arg("cluster", paste0("has a worker that failed: ", conditionMessage(r$error)), call)
  }
  results
}

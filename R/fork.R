# Work shared among forked children, for the large tasks that split into
# parts that need nothing of one another.

# At most this many forked children do the parts of a large task at once
# (the chunks of the tables of a dump, the parts of a comparison of two
# releases), so that it takes the time of its largest parts.
fork_workers <- 8L

# How many children may fork at once: fork_workers, or fewer where the
# machine has fewer cores, and two at most where R's checks ask packages to
# use no more (`_R_CHECK_LIMIT_CORES_`, set by R CMD check --as-cran).
fork_cores <- function() fork_cores_up_to(fork_workers)

# lapply(), in forked children where R can fork and `worth` says the parts
# are large enough to pay for the forks; the children share the parent's
# memory and send back their values.
fork_lapply <- function(xs, f, worth = TRUE) {
  cores <- if (worth && length(xs) > 1L && .Platform$OS.type == "unix") {
    min(length(xs), fork_cores())
  } else 1L
  if (cores > 1L) {
    return(parallel::mclapply(xs, f, mc.cores = cores, mc.preschedule = FALSE))
  }
  lapply(xs, f)
}

# For a task whose parts are many and even (the chunks of the tables of a
# dump), which pays for more children than fork_workers: how many may fork
# at once, up to `most`, within the machine's cores, R's checks as in
# fork_cores(), and the user's option `morvane.cores` (1: no child at all,
# for a session that must not fork).
fork_cores_up_to <- function(most) {
  if (!requireNamespace("parallel", quietly = TRUE)) return(1L)
  n <- min(most, parallel::detectCores(), fork_cores_option(), na.rm = TRUE)
  limit <- Sys.getenv("_R_CHECK_LIMIT_CORES_", "")
  if (nzchar(limit) && !identical(tolower(limit), "false")) n <- min(n, 2L)
  as.integer(max(1L, n))
}

# The option `morvane.cores`: NA where it is not set.
fork_cores_option <- function() {
  cap <- getOption("morvane.cores")
  if (is.null(cap)) return(NA_integer_)
  if (!is.numeric(cap) || length(cap) != 1L || is.na(cap) || cap < 1 || cap != trunc(cap)) {
    stop_arg("morvane.cores", paste0("(an option) must be a whole number of at least 1, ",
      "the most child processes that may work at once (1 for none), not ", describe(cap), "."))
  }
  as.integer(min(cap, .Machine$integer.max))
}

# For work given out in turns, where the parent makes the next parts while
# the children of the first ones run: f() started in a forked child where R
# can fork and `fork` is TRUE, or run at once otherwise. fork_collect()
# gives the values of the started ones, waiting for the children, in the
# order they were started (NULL for a child that died).
fork_start <- function(f, fork = TRUE) {
  if (fork && .Platform$OS.type == "unix") {
    return(list(job = parallel::mcparallel(f(), silent = TRUE)))
  }
  list(value = f())
}

fork_collect <- function(started) {
  jobs <- Filter(Negate(is.null), lapply(started, `[[`, "job"))
  got <- if (length(jobs)) parallel::mccollect(jobs, wait = TRUE) else list()
  lapply(started, function(s) {
    if (is.null(s$job)) return(s$value)
    got[[as.character(s$job$pid)]]
  })
}

# fork_lapply() begun and left running: the parts are handed to forked
# children at once (at most fork_cores() of them, each taking its share of
# the parts in turn), and the caller works on meanwhile. Returns a function
# that waits for the children and gives the values as lapply(xs, f) would;
# a part whose child failed (or whose value is NULL) is done again in this
# process, where it fails with its error. Called with `cancel = TRUE`, the function stops the
# children instead (for on.exit(), so that a caller that fails leaves none
# behind, blocked on a value never read); after the values are read it does
# nothing. Without forks, or where `worth` is FALSE, the function does the
# parts itself when called.
fork_lapply_begun <- function(xs, f, worth = TRUE) {
  cores <- if (worth && length(xs) > 1L && .Platform$OS.type == "unix") {
    min(length(xs), fork_cores())
  } else 1L
  done <- FALSE
  if (cores <= 1L) {
    return(function(cancel = FALSE) if (!cancel && !done) { done <<- TRUE; lapply(xs, f) })
  }
  share <- split(seq_along(xs), rep_len(seq_len(cores), length(xs)))
  jobs <- lapply(share, function(i) {
    tryCatch(parallel::mcparallel(lapply(xs[i], f), silent = TRUE), error = function(e) NULL)
  })
  started <- !vapply(jobs, is.null, NA)
  function(cancel = FALSE) {
    if (done) return(invisible())
    done <<- TRUE
    if (cancel) {
      for (job in jobs[started]) tools::pskill(job$pid, tools::SIGKILL)
      # Reads what the children left, which reaps them; that they sent no
      # values is what was asked for.
      if (any(started)) suppressWarnings(parallel::mccollect(jobs[started], wait = TRUE))
      return(invisible())
    }
    got <- vector("list", length(xs))
    if (any(started)) {
      # Values come named by the children's process ids; a child that died
      # sends none.
      back <- parallel::mccollect(jobs[started], wait = TRUE)
      pid <- vapply(jobs[started], function(job) as.character(job$pid), "")
      for (j in seq_along(back)) {
        i <- share[started][[match(names(back)[j], pid)]]
        value <- back[[j]]
        if (is.list(value) && length(value) == length(i)) got[i] <- value
      }
    }
    missing <- which(vapply(got, is.null, NA))
    got[missing] <- lapply(xs[missing], f)
    got
  }
}

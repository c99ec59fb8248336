# A lock between the R processes that share a folder, held while one of
# them writes there (a download kept, a store made, old versions removed),
# so that the others wait for it and then use what it made, rather than
# make the same thing under the same name at once and fail each other.
#
# The lock is a folder, `.morvane-lock`, since the system makes a folder for
# one caller only: dir.create() is the test and the claim in one step. It
# holds a file `owner`: "<pid> <host>", so that a lock left by a process
# that died (killed while it downloaded) is taken over at once, rather than
# waited for. A waiter waits at most getOption("morvane.lock_wait") seconds
# (30 minutes by default: NCBI's archive over a slow line, and its store),
# then stops with an error that names the lock and its owner.

lock_name <- ".morvane-lock"

# The locks this process holds, by path: a lock that names this process's
# pid and is not among them was left by an earlier process of the same pid.
lock_held <- new.env(parent = emptyenv())

# This process, as a lock's owner file names it.
lock_me <- function() paste(Sys.getpid(), Sys.info()[["nodename"]])

# The lock of the folder `dir`, held by this process once this returns:
# the lock's path, for lock_release().
lock_acquire <- function(dir, call = NULL, wait = getOption("morvane.lock_wait", 1800)) {
  lock <- file.path(dir, lock_name)
  start <- Sys.time()
  pause <- 0.02
  told <- FALSE
  repeat {
    if (dir.create(lock, showWarnings = FALSE)) {
      owned <- tryCatch({
        writeLines(lock_me(), file.path(lock, "owner"))
        TRUE
      }, error = function(e) FALSE, warning = function(w) FALSE)
      if (!owned || !identical(lock_owner(lock), lock_me())) {
        remove_made(lock)
        abort(paste0("The folder '", dir, "' cannot be locked: it does not take the ",
          "file '", file.path(lock, "owner"), "' (is its disk full?)."), "download", call)
      }
      assign(lock, TRUE, envir = lock_held)
      return(lock)
    }
    if (is_link(lock) || !dir.exists(lock)) {
      abort(paste0("The folder '", dir, "' cannot be locked: '", lock,
        "' is not a lock this package made", if (file.exists(lock) || is_link(lock))
        "; remove it" else " (the folder is not writable)", "."), "download", call)
    }
    # Held by this very process, in a caller: held already, and left to it.
    if (exists(lock, envir = lock_held, inherits = FALSE)) {
      return(structure(lock, nested = TRUE))
    }
    owner <- lock_owner(lock)
    if (lock_abandoned(lock, owner)) {
      lock_break(lock, owner)
      next
    }
    waited <- as.numeric(difftime(Sys.time(), start, units = "secs"))
    if (waited > wait) {
      abort(paste0("Another R process (", if (is.na(owner)) "unknown" else owner,
        ") has held the lock of '", dir, "' for more than ", round(wait),
        " seconds. If no R process uses that folder any more, remove the folder '",
        lock, "'; or wait longer with options(morvane.lock_wait = <seconds>)."),
        "download", call)
    }
    if (!told && waited > 1) {
      inform(paste0("Waiting for another R process (", if (is.na(owner)) "starting" else
        owner, ") that is writing in ", dir, "."), "wait")
      told <- TRUE
    }
    Sys.sleep(pause)
    pause <- min(pause * 1.5, 0.5)
  }
}

# The owner line of a lock, or NA when it cannot be read (yet).
lock_owner <- function(lock) {
  f <- file.path(lock, "owner")
  if (!utils::file_test("-f", f) || is_link(f) || isTRUE(file.size(f) > 1024)) {
    return(NA_character_)
  }
  line <- tryCatch(readLines(f, n = 1L, warn = FALSE), error = function(e) character(0))
  if (length(line) == 1L && grepl("^[0-9]+ [^ ]+$", line)) line else NA_character_
}

# Whether the lock was left by a process that is gone: its owner ran on
# this machine and is not running (or is this process, which does not hold
# it), or it never wrote its owner file and that was long ago (a process
# killed between the two steps of its claim).
lock_abandoned <- function(lock, owner) {
  if (is.na(owner)) {
    age <- as.numeric(difftime(Sys.time(), file.mtime(lock), units = "secs"))
    return(isTRUE(age > 60))
  }
  parts <- strsplit(owner, " ", fixed = TRUE)[[1L]]
  pid <- as.integer(parts[1L])
  identical(parts[2L], Sys.info()[["nodename"]]) && !is.na(pid) &&
    (pid == Sys.getpid() || !process_alive(pid))
}

# Whether the process `pid` of this machine is running. Where /proc lists
# the processes it tells for those of every user; elsewhere a signal 0
# does, for the user's own processes (and the cache is the user's own).
process_alive <- function(pid) {
  if (dir.exists("/proc/self")) return(dir.exists(file.path("/proc", pid)))
  isTRUE(tools::pskill(pid, 0L))
}

# An abandoned lock taken away: renamed first, which only one of several
# waiters achieves, and removed once its owner is seen to be the one found
# abandoned. A waiter that came late may have renamed a new owner's lock:
# that one is put back, and never removed.
lock_break <- function(lock, owner) {
  aside <- file.path(dirname(lock), paste0(lock_name, "-gone-",
    basename(tempfile(paste0(Sys.getpid(), "-")))))
  if (!file.rename(lock, aside)) return(invisible(FALSE))
  if (identical(lock_owner(aside), owner)) {
    remove_made(aside)
    return(invisible(TRUE))
  }
  if (!file.exists(lock)) file.rename(aside, lock)
  invisible(FALSE)
}

# The lock given up, if it is still this process's.
lock_release <- function(lock) {
  if (isTRUE(attr(lock, "nested"))) return(invisible())
  if (exists(lock, envir = lock_held, inherits = FALSE)) rm(list = lock, envir = lock_held)
  if (identical(lock_owner(lock), lock_me())) remove_made(lock)
  invisible()
}

# GNU tar as the extractor of an archive's tables: a child process that
# reads the archive once, and a line protocol between it and R.
#
# tar is given the tables' names as its patterns (--no-anchored: after any
# folder), so that it runs nothing for other members, however many. It
# lists, escaped, each member it matches before it deals with it; for a
# regular member it then runs the command of gnu_tar_command(), which speaks
# the rest of the protocol on the same pipe (tar flushes its listing before
# it runs the command, so the lines arrive in order):
#   <name>            tar's listing of a member (a folder's ends in "/")
#   \tB\t<size>       the command has begun on the member just listed, of
#                     the size tar gives
#   \t<file>\t<size>  its bytes are in <file> of the folder MORVANE_TAXDUMP_OUT
#   \tL\t<size>       the member is larger than MORVANE_TAXDUMP_MAX: dropped
# A member listed without a "begun" line is not a regular file; one begun
# but not finished was not written whole (the command's cat failed).

# The tar program to run ("internal" for R's own reader: the setting of
# TAR, or no tar found), and whether it is GNU tar, the only tar whose
# options for a safe extraction are relied on; asked once per program.
taxdump_tar <- local({
  known <- NULL
  function() {
    tar <- gsub("^[\"']|[\"']$", "", Sys.getenv("TAR"))
    if (!nzchar(tar)) tar <- "tar"
    if (tar != "internal") tar <- unname(Sys.which(tar))
    if (!nzchar(tar)) tar <- "internal"
    if (!identical(known$tar, tar)) {
      said <- if (tar != "internal" && .Platform$OS.type == "unix") {
        suppressWarnings(tryCatch(system2(tar, "--version", stdout = TRUE,
          stderr = FALSE), error = function(e) character(0)))
      }
      known <<- list(tar = tar, gnu = any(grepl("GNU tar", said, fixed = TRUE)))
    }
    known
  }
})

# The command that GNU tar runs for each regular member it matched (and
# only for those), the member's bytes on its input; see the protocol above.
gnu_tar_command <- function(tables) {
  paste0("case \"${TAR_FILENAME##*/}\" in ", paste(tables, collapse = "|"),
    ") ;; *) exec cat > /dev/null ;; esac; ",
    "if [ \"$TAR_SIZE\" -le \"$MORVANE_TAXDUMP_MAX\" ] 2> /dev/null; then :; else ",
    "printf '\\tL\\t%s\\n' \"$TAR_SIZE\"; exec cat > /dev/null; fi; ",
    "printf '\\tB\\t%s\\n' \"$TAR_SIZE\" && ",
    "f=$(mktemp \"$MORVANE_TAXDUMP_OUT/m.XXXXXXXX\") && cat > \"$f\" && ",
    "printf '\\t%s\\t%s\\n' \"${f##*/}\" \"$TAR_SIZE\"")
}

# GNU tar in a child process, reading the archive once. Names are taken as
# they are (-P), as nothing is written at them. Each table is read as soon
# as its copy is complete. tar is stopped, with what it started, however
# the call ends (the process tree is found by processx's mark in its
# environment, not on every garbage collection), and runs under tar_watch,
# so that it also ends when R is killed.
taxdump_untar_gnu <- function(full, tar, out, col, budget, fail, call) {
  proc <- new.env()
  on.exit(suspendInterrupts(taxdump_stop(proc$p)))
  suspendInterrupts(proc$p <- gnu_tar_start(full, tar, out, col$tables,
    min(budget$cap(), budget$free())))
  ch <- gnu_tar_channel(proc$p, col$tables, fail)
  follow <- gnu_tar_follower(col, budget, out, ch)
  repeat {
    for (line in ch$listen()) follow$line(line)
    if (ch$ended()) break
  }
  v <- ch$verdict()
  if (!is.null(v)) fail(v)
  follow$finish()
  # Warnings that tar gave on an archive it read through.
  for (w in tar_warnings(ch$said(), col$tables)) warn(w, "archive", call)
  invisible()
}

# The process: tar under tar_watch, extracting the members that match
# `tables` through gnu_tar_command() into the folder `out`, none larger
# than `room` bytes.
gnu_tar_start <- function(full, tar, out, tables, room) {
  processx::process$new("sh",
    c("-c", tar_watch, "sh", tar, "-x", "-v", "-f", program_path(full), "--force-local",
      "-P", "--no-recursion", "--no-anchored", "--no-wildcards",
      "--quoting-style=escape", paste0("--to-command=", gnu_tar_command(tables)), "--",
      tables),
    stdin = "|", stdout = "|", stderr = "|", env = c("current", LC_ALL = "C",
      MORVANE_TAXDUMP_OUT = normalizePath(out),
      MORVANE_TAXDUMP_MAX = format(floor(min(room, 2^62)), scientific = FALSE)),
    cleanup = TRUE)
}

# What the process `p` says: listen() its next lines of output (waiting a
# moment for them), said() its messages so far, ended() once it has closed
# both pipes, verdict() once it has exited (NULL, or what it failed at),
# and damaged(msg), the error of an archive that tar's verdict explains or
# else `msg` does.
gnu_tar_channel <- function(p, tables, fail) {
  said <- character(0)
  listen <- function() {
    p$poll_io(1000L)
    said <<- utils::head(unique(c(said, p$read_error_lines())), 100L)
    p$read_output_lines()
  }
  ended <- function() !p$is_incomplete_output() && !p$is_incomplete_error()
  verdict <- function() {
    while (!ended()) listen()
    if (is.null(p$wait(10000)$get_exit_status())) {
      p$kill_tree()
      fail("tar did not exit once it had closed its output")
    }
    # The shell reports a tar killed by a signal as 128 plus the signal.
    status <- p$get_exit_status()
    tar_verdict(if (status > 128L) 128L - status else status, said, tables)
  }
  damaged <- function(msg) {
    v <- verdict()
    fail(if (is.null(v)) msg else v)
  }
  list(listen = listen, said = function() said, ended = ended, verdict = verdict,
    damaged = damaged, alive = function() p$is_alive())
}

# The reader of the protocol at the top of this file: line(line) for each
# line, in order, and finish() once tar has exited well. Members go to the
# collector `col`, sizes to the `budget`; the files are in `out`.
gnu_tar_follower <- function(col, budget, out, ch) {
  pending <- NULL  # the member listed last: its name, and whether it has begun
  shown <- function() paste0("'", pending$name, "'")
  settle <- function() {
    # The member listed last, once the next line says how it went.
    if (!is.null(pending)) {
      if (pending$begun) ch$damaged(paste0("tar did not finish ", shown()))
      col$want(pending$name, "a link, device or FIFO")
    }
    pending <<- NULL
  }
  broken <- function() ch$damaged("tar's listing could not be followed")
  listed <- function(line) {
    settle()
    if (endsWith(line, "/")) col$want(line, "dir") else pending <<- list(name = line,
      begun = FALSE)
  }
  too_large <- function(size) {
    # Dropped unwritten: an error if it is the copy to read.
    if (!is.null(col$want(pending$name, "file"))) {
      budget$admit(size, shown())
      budget$full(shown(), size)
    }
    pending <<- NULL
  }
  begun <- function(size) {
    pending$begun <<- TRUE
    if (!is.null(col$want(pending$name, "file"))) budget$admit(size, shown())
  }
  written <- function(file, size) {
    f <- file.path(out, file)
    if (!identical(file.info(f, extra_cols = FALSE)$size, size)) {
      ch$damaged(paste(shown(), "came out shorter or longer than listed"))
    }
    w <- col$want(pending$name, "file")
    pending <<- NULL
    if (is.null(w)) return(unlink(f))
    # A reader's error stands, unless tar has already failed.
    tryCatch(col$take(w, f), error = function(e) {
      if (!ch$alive()) {
        v <- ch$verdict()
        if (!is.null(v)) ch$damaged(v)
      }
      stop(e)
    })
  }
  line <- function(line) {
    if (!startsWith(line, "\t")) return(listed(line))
    rec <- strsplit(line, "\t", fixed = TRUE)[[1L]]
    size <- suppressWarnings(as.numeric(rec[3L]))
    if (is.null(pending) || length(rec) != 3L || is.na(size)) broken()
    if (rec[2L] == "L" && !pending$begun) {
      too_large(size)
    } else if (rec[2L] == "B" && !pending$begun) {
      begun(size)
    } else if (pending$begun && grepl("^m\\.[A-Za-z0-9]+$", rec[2L])) {
      written(rec[2L], size)
    } else {
      broken()
    }
    invisible()
  }
  list(line = line, finish = settle)
}

# The shell that runs tar (its command line, "$@") and stops it when R
# goes: a watcher reads the shell's input, a pipe whose other end only this
# R process holds, and kills tar when that pipe closes, as it does when R
# exits or is killed, however. The watcher holds none of the shell's output,
# so that tar's pipes close when tar is done. Once tar has ended the watcher
# is stopped and the shell exits with tar's status; the watcher's cat ends
# when R closes the pipe (taxdump_stop()).
tar_watch <- paste(
  "exec 3<&0",
  "\"$@\" 0</dev/null 3<&- &",
  "t=$!",
  "( cat <&3 3<&-; kill -TERM \"$t\" ) > /dev/null 2>&1 &",
  "w=$!",
  "exec 3<&-",
  "wait \"$t\"",
  "s=$?",
  "kill -TERM \"$w\" 2> /dev/null",
  "exit \"$s\"", sep = "\n")

# Stops the process `p` (and what it started) if it is still running, and
# waits a bounded moment for it to go; then closes the pipe to its watcher.
taxdump_stop <- function(p) {
  if (is.null(p)) return(invisible())
  if (p$is_alive()) {
    tryCatch(p$kill_tree(), error = function(e) p$kill())
    p$wait(5000)
  }
  if (p$has_input_connection()) close(p$get_input_connection())
  invisible()
}

# tar's messages that are not news: a table that the archive lacks (then,
# for nodes.dmp, the collector says so), and the summary.
tar_benign <- function(said, tables) {
  missing <- paste0(": (", paste(gsub(".", "\\.", tables, fixed = TRUE), collapse = "|"),
    "): Not found in archive$")
  grepl(missing, said) | grepl("Exiting with failure status due to previous errors$", said)
}

# tar's warnings, which leave its status alone, but which, after a table
# the archive lacks (status 2), cannot be told from errors but by their
# words: those known to be warnings.
tar_known_warning <- function(said) {
  grepl(paste0(": (Ignoring unknown extended header keyword|A lone zero block at|",
    ".*implausibly old time stamp|.*time stamp .* in the future|Removing leading|",
    ".*Unknown file type)"), said)
}

# What GNU tar, that exited with `status` (negative: killed by that
# signal) after saying `said`, failed at; NULL when it did not fail. Status
# 2 with nothing but missing tables and warnings is no failure: tar counts
# each table it did not find as an error.
tar_verdict <- function(status, said, tables) {
  said <- said[nzchar(trimws(said))]
  benign <- tar_benign(said, tables)
  if (status == 0L) return(NULL)
  if (status == 2L && any(benign) && all(benign | tar_known_warning(said))) return(NULL)
  said <- said[!benign]
  end <- if (status < 0L) paste("tar was stopped by signal", -status) else
    paste("tar stopped with status", status)
  paste(c(said, if (status < 0L || !length(said)) end), collapse = "; ")
}

tar_warnings <- function(said, tables) said[!tar_benign(said, tables) & nzchar(trimws(said))]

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
  tables <- col$tables
  proc <- new.env()
  on.exit(suspendInterrupts(taxdump_stop(proc$p)))
  room <- min(budget$cap(), budget$free())
  suspendInterrupts(proc$p <- processx::process$new("sh",
    c("-c", tar_watch, "sh", tar, "-x", "-v", "-f", program_path(full), "--force-local",
      "-P", "--no-recursion", "--no-anchored", "--no-wildcards",
      "--quoting-style=escape", paste0("--to-command=", gnu_tar_command(tables)), "--",
      tables),
    stdin = "|", stdout = "|", stderr = "|", env = c("current", LC_ALL = "C",
      MORVANE_TAXDUMP_OUT = normalizePath(out),
      MORVANE_TAXDUMP_MAX = format(floor(min(room, 2^62)), scientific = FALSE)),
    cleanup = TRUE))
  p <- proc$p

  said <- character(0)
  listen <- function(block) {
    p$poll_io(if (block) 1000L else 0L)
    said <<- utils::head(unique(c(said, p$read_error_lines())), 100L)
    p$read_output_lines()
  }
  ended <- function() !p$is_incomplete_output() && !p$is_incomplete_error()
  # tar's verdict, once it has closed its pipes: NULL, or its error.
  verdict <- function() {
    while (!ended()) listen(TRUE)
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

  pending <- NULL
  settle <- function() {
    # The member listed last, once the next line says how it went.
    if (!is.null(pending)) {
      if (pending$begun) damaged(paste0("tar did not finish '", pending$name, "'"))
      col$want(pending$name, "a link, device or FIFO")
    }
    pending <<- NULL
  }
  protocol_broken <- function() damaged("tar's listing could not be followed")
  repeat {
    lines <- listen(TRUE)
    for (line in lines) {
      if (!startsWith(line, "\t")) {
        settle()
        if (endsWith(line, "/")) col$want(line, "dir") else pending <- list(name = line,
          begun = FALSE)
        next
      }
      rec <- strsplit(line, "\t", fixed = TRUE)[[1L]]
      size <- suppressWarnings(as.numeric(rec[3L]))
      if (is.null(pending) || length(rec) != 3L || is.na(size)) protocol_broken()
      if (rec[2L] == "L" && !pending$begun) {
        # Too large to be written: an error if it is the copy to read.
        if (!is.null(col$want(pending$name, "file"))) {
          budget$admit(size, paste0("'", pending$name, "'"))
          budget$full(paste0("'", pending$name, "'"), size)
        }
        pending <- NULL
      } else if (rec[2L] == "B" && !pending$begun) {
        pending$begun <- TRUE
        if (!is.null(col$want(pending$name, "file"))) {
          budget$admit(size, paste0("'", pending$name, "'"))
        }
      } else if (pending$begun && grepl("^m\\.[A-Za-z0-9]+$", rec[2L])) {
        f <- file.path(out, rec[2L])
        if (!identical(file.info(f, extra_cols = FALSE)$size, size)) {
          damaged(paste0("'", pending$name, "' came out shorter or longer than listed"))
        }
        w <- col$want(pending$name, "file")
        pending <- NULL
        if (is.null(w)) {
          unlink(f)
        } else {
          # A reader's error stands, unless tar has already failed.
          tryCatch(col$take(w, f), error = function(e) {
            if (!p$is_alive()) {
              v <- verdict()
              if (!is.null(v)) fail(v)
            }
            stop(e)
          })
        }
      } else {
        protocol_broken()
      }
    }
    if (ended()) break
  }
  v <- verdict()
  if (!is.null(v)) fail(v)
  settle()
  # Warnings that tar gave on an archive it read through.
  for (w in tar_warnings(said, tables)) warn(w, "archive", call)
  invisible()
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

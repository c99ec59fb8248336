# Argument checks, and a lookup, shared by the user-facing functions.
#
# The native routines trust their arguments completely, so every exported
# function runs its arguments through these checks before any .Call. Each check
# returns the value in the form the routine wants (an expanded path, a plain
# integer vector, ...) and stops with a message that names the offending
# argument. The `call` default is evaluated in the check's own frame, where
# sys.call(-1) is the call of the function that asked for the check, so the
# error reports the user's call rather than the helper's.

# Every condition the package signals has a class under one root, so that
# callers (and this package's own code) tell kinds apart by class, never by
# the text of the message:
#   morvane_error / morvane_warning
#     _argument  what the user passed (the default of stop_arg())
#     _input     a dump file or table that cannot be read as one
#     _archive   a tar or zip archive
#     _store     a store folder (save_taxdump(), open_taxdump())
#     _download  a download, the cache folder
#   errors of a kind of their own:
#     _space        a folder too full for what is unpacked or decompressed
#                   (with _archive or _input)
#     _dependency   a suggested package that is not installed
#     _short_write  a block the file system did not take (write_block());
#                   its callers turn it into an error of a full folder
#   warnings of a kind of their own, for callers who silence one:
#     _merged     tax ids answered for the ones they were merged into
#     _deleted, _unknown, _missing
#                 tax ids left out: deleted, not in the taxonomy, NA
#     _ambiguous  names that match several taxa and no single one
#     _dropped    names found only once words were dropped from their end
#     _ranks      a taxonomy without the major ranks
#     _deprecated an argument given by its old name
#     _skip_classes, _exclude
#                 name classes, words that the file or the names do not hold
#     _tax_id     names.dmp lines whose tax id field holds no tax id
#                 (with _input)
#   and messages (morvane_message_<kind>): _cache, _cached, _remade,
#   _unverified, _wait, _collision, _fuzzy_build. `kind` may name several,
#   most specific first. Fields in `...` (arg, path, ...) travel in the
#   condition.
morvane_condition <- function(msg, kind, root, call = NULL, ...) {
  kind <- kind[nzchar(kind)]
  structure(
    class = c(if (length(kind)) paste0(root, "_", kind), root, root_base[[root]],
      "condition"),
    list(message = msg, call = call, ...))
}
root_base <- list(morvane_error = "error", morvane_warning = "warning",
  morvane_message = "message")

abort <- function(msg, kind = "", call = NULL, ...) {
  stop(morvane_condition(msg, kind, "morvane_error", call, ...))
}

warn <- function(msg, kind = "", call = NULL, ...) {
  warning(morvane_condition(msg, kind, "morvane_warning", call, ...))
}

inform <- function(msg, kind = "", ...) {
  message(morvane_condition(paste0(msg, "\n"), kind, "morvane_message", NULL, ...))
}

# The message names the argument; `detail` keeps what is said of it, so that
# a caller can say it again of another argument without reading the message.
stop_arg <- function(arg, msg, call = NULL, kind = "argument") {
  abort(paste0("`", arg, "` ", msg), kind, call, arg = arg, detail = msg)
}

# Arguments that were renamed: a function keeps each old name as a formal
# (last, so that positions still bind to the new names) and, when one was
# given, calls itself again with the new names, after a warning. `renames`
# maps old names to new ones. Where the caller wrote an old name (maybe
# abbreviated), the call is made again as written with that name changed,
# so that the arguments after it bind by position as they did before the
# rename. Where it came otherwise (through the `...` of lapply(), or
# do.call()), the arguments are taken by value from the function's frame
# and passed by name. Returns the value of that call.
renamed_args <- function(renames, frame = parent.frame(), call = sys.call(-1),
                         fun = sys.function(-1), env = parent.frame(2)) {
  formal <- setdiff(names(formals(fun)), "...")
  given <- formal[!vapply(formal, function(a) eval(call("missing", as.name(a)), frame), NA)]
  old <- intersect(given, names(renames))
  warn(paste0(deparse(call[[1L]])[1L], "(): ",
    paste0("`", old, "` is now `", renames[old], "`", collapse = ", "),
    "; the old name", if (length(old) > 1L) "s", " will stop working in a later version."),
    "deprecated", call)
  written <- names(call)
  if (is.null(written)) written <- rep.int("", length(call))
  hit <- vapply(written, function(n) {
    m <- old[startsWith(old, n)]
    if (nzchar(n) && length(m) == 1L) m else NA_character_
  }, "", USE.NAMES = FALSE)
  if (setequal(hit[!is.na(hit)], old)) {
    written[!is.na(hit)] <- renames[hit[!is.na(hit)]]
    names(call) <- written
    return(eval(call, env))
  }
  values <- mget(given, envir = frame)
  names(values)[match(old, given)] <- renames[old]
  held <- list2env(values, parent = env)
  eval(as.call(c(call[[1L]], sapply(names(values), as.name, simplify = FALSE))), held)
}

# Up to ten values for a message, and how many there are in all: the one
# way every message lists what it refuses or reports.
some_values <- function(x) {
  shown <- paste(x[seq_len(min(length(x), 10L))], collapse = ", ")
  if (length(x) > 10L) paste0(shown, ", ... (", length(x), " in all)") else shown
}

# A short description of what the user passed, for error messages.
describe <- function(x) {
  if (is.null(x)) return("NULL")
  if (is.factor(x)) return("a factor")
  if (is.data.frame(x)) return("a data frame")
  if (is.environment(x)) return("an environment")
  if (is.function(x)) return("a function")
  kind <- switch(typeof(x),
    logical = "a logical", integer = "an integer", double = "a double",
    character = "a character", complex = "a complex", raw = "a raw",
    list = "a list", typeof(x))
  if (is.atomic(x) || is.list(x)) {
    paste0(kind, " vector of length ", length(x))
  } else {
    kind
  }
}

# A single, existing, non-directory path. Returns it with a leading `~`
# expanded, so that what was checked is what gets opened.
check_file <- function(file, arg = "file", call = sys.call(-1)) {
  if (!is.character(file) || length(file) != 1L || is.na(file) || !nzchar(file)) {
    stop_arg(arg, paste0("must be a single file path, not ", describe(file), "."),
      call)
  }
  path <- path.expand(file)
  if (!file.exists(path)) {
    stop_arg(arg, paste0("names a file that does not exist: '", file, "'."), call)
  }
  if (dir.exists(path)) {
    stop_arg(arg, paste0("names a directory, not a file: '", file, "'."), call)
  }
  path
}

# A single string, not NA.
check_string <- function(x, arg, call = sys.call(-1)) {
  if (!is.character(x) || length(x) != 1L || is.na(x)) {
    stop_arg(arg, paste0("must be a single string, not ", describe(x), "."), call)
  }
  x
}

# A character vector (not a factor). NULL is accepted only with `null_ok` and
# comes back as character(0); NA elements only with `na_ok`. Attributes such
# as names are dropped.
check_character <- function(x, arg, null_ok = FALSE, na_ok = TRUE,
                            call = sys.call(-1)) {
  if (is.null(x) && null_ok) return(character(0))
  if (!is.character(x) || is.object(x)) {
    what <- if (null_ok) "a character vector or NULL" else "a character vector"
    stop_arg(arg, paste0("must be ", what, ", not ", describe(x), "."), call)
  }
  if (!na_ok && anyNA(x)) {
    stop_arg(arg, "must not contain NA.", call)
  }
  as.vector(x, "character")
}

# Whole numbers, returned as a plain integer vector. They may come as integer
# or double, as a factor whose labels are whole numbers, or as a character
# vector of whole numbers (blanks around a number allowed, as in "562 "),
# since tax ids often arrive as text from a table. `len` fixes the length;
# `min` and `max` bound the values (both within the range of R integers,
# whose NA sits just below -2147483647).
check_integerish <- function(x, arg, len = NULL, na_ok = FALSE,
                             min = -.Machine$integer.max,
                             max = .Machine$integer.max,
                             call = sys.call(-1)) {
  if (is.factor(x)) {
    # The labels are checked once each, then spread over the codes.
    x <- whole_number_text(levels(x), arg, call)[as.integer(x)]
  } else if (is.character(x) && !is.object(x)) {
    x <- whole_number_text(x, arg, call)
  } else if (!(is.integer(x) || is.double(x)) || is.object(x)) {
    stop_arg(arg, paste0("must be a vector of whole numbers, not ", describe(x),
      "."), call)
  }
  if (!is.null(len) && length(x) != len) {
    stop_arg(arg, paste0("must have length ", len, ", not ", length(x), "."), call)
  }
  na <- is.na(x)
  if (!na_ok && any(na)) {
    stop_arg(arg, "must not contain NA.", call)
  }
  if (is.double(x)) {
    v <- x[!na]
    if (any(!is.finite(v) | v != trunc(v))) {
      stop_arg(arg, "must hold whole numbers only.", call)
    }
  } else {
    v <- x[!na]
  }
  if (length(v) && (any(v < min) || any(v > max))) {
    stop_arg(arg, paste0("must hold values from ", format(min, scientific = FALSE),
      " to ", format(max, scientific = FALSE), "."), call)
  }
  as.vector(x, "integer")
}

# Text of whole numbers as doubles: digits with an optional sign, blanks
# around them allowed; NA stays NA. Anything else (a decimal point, an
# exponent, hexadecimal, an empty string) names the argument.
whole_number_text <- function(x, arg, call) {
  x <- as.vector(x, "character")
  ok <- is.na(x) | grepl("^[ \t]*[+-]?[0-9]+[ \t]*$", x, perl = TRUE, useBytes = TRUE)
  if (!all(ok)) {
    bad <- unique(x[!ok])
    stop_arg(arg, paste0("must hold whole numbers only; not numbers: ",
      some_values(paste0("\"", bad, "\"")), "."), call)
  }
  as.double(x)
}

# Tax ids as plain integers, NA allowed. A lone NA (or any all-NA logical
# vector) stands for missing taxa. A plain integer vector is taken as it is:
# every value of one is a whole number in range, and the checks would cost
# several passes over what may be millions of tax ids.
tax_id_arg <- function(tax_ids, arg, call) {
  if (is.integer(tax_ids) && is.null(attributes(tax_ids))) return(tax_ids)
  if (length(tax_ids) > .Machine$integer.max) stop_arg(arg, "is too long.", call)
  if (is.logical(tax_ids) && !is.object(tax_ids) && all(is.na(tax_ids))) {
    return(rep.int(NA_integer_, length(tax_ids)))
  }
  check_integerish(tax_ids, arg, na_ok = TRUE, call = call)
}

# Whether each value read from a tax id field is one: the column reader
# saturates numbers beyond R's integers at 2147483647 and -2147483647 and
# gives NA for -2147483648 and for text, so none of those is taken for a
# tax id.
valid_tax_id <- function(ids) {
  !is.na(ids) & ids != .Machine$integer.max & ids != -.Machine$integer.max
}

# The values valid_tax_id() takes, in words, for the messages that refuse
# the others.
tax_id_range <- paste0("the integers from ", -(.Machine$integer.max - 1L), " to ",
  .Machine$integer.max - 1L)

# A single TRUE or FALSE.
check_flag <- function(x, arg, call = sys.call(-1)) {
  if (!is.logical(x) || length(x) != 1L || is.na(x)) {
    stop_arg(arg, paste0("must be TRUE or FALSE, not ", describe(x), "."), call)
  }
  x
}

# One string out of a fixed set. A vector equal to `choices` (an untouched
# default argument) selects the first choice, as match.arg() does.
check_choice <- function(x, choices, arg, call = sys.call(-1)) {
  if (identical(x, choices)) return(choices[[1L]])
  if (!is.character(x) || length(x) != 1L || is.na(x) || !x %in% choices) {
    stop_arg(arg, paste0("must be one of ",
      paste0('"', choices, '"', collapse = ", "), "."), call)
  }
  x
}

# Whether tax ids from `lo` to `hi`, `n` of them, are dense enough for a
# table indexed by tax id (a vector of `hi` elements): positive, and not far
# above their count, as NCBI's are. The one rule of the tables by tax id of
# the taxonomy (id_lookup()) and of the scientific names (index_sci_table()).
ids_dense <- function(lo, hi, n) lo >= 1L && hi <= 8 * n + 1e6

# Tax ids for indexing a table by tax id of n entries: those outside 1..n
# become NA, since they would drop (0) or remove (negative) elements of the
# result. They are looked for only when there are any.
ids_within <- function(ids, n) {
  if (length(ids) && !all(is.na(ids))) {
    if (min(ids, na.rm = TRUE) < 1L || max(ids, na.rm = TRUE) > n) {
      ids[which(ids < 1L | ids > n)] <- NA_integer_
    }
  }
  ids
}

# The position of each element of `x` in `table`, a sorted numeric vector
# without NA or repeats, or NA. A binary search run on all elements at once:
# O(m log n) per call, where match() would hash the whole table and
# findInterval() would first check that it is sorted.
sorted_position <- function(x, table) {
  n <- length(table)
  pos <- rep.int(NA_integer_, length(x))
  todo <- which(!is.na(x))
  if (n == 0L || !length(todo)) return(pos)
  v <- x[todo]
  lo <- integer(length(todo))
  hi <- rep.int(n, length(todo))
  # Each element narrows [lo, hi) to the first position whose value is not
  # below it, and leaves the loop once the interval is empty.
  while (length(todo)) {
    mid <- lo + (hi - lo) %/% 2L
    below <- table[mid + 1L] < v
    lo[below] <- mid[below] + 1L
    hi[!below] <- mid[!below]
    done <- lo >= hi
    if (any(done)) {
      at <- lo[done] + 1L
      hit <- at <= n
      hit[hit] <- table[at[hit]] == v[done][hit]
      pos[todo[done][hit]] <- at[hit]
      keep <- !done
      todo <- todo[keep]
      v <- v[keep]
      lo <- lo[keep]
      hi <- hi[keep]
    }
  }
  pos
}

# Room in R's vector heap for about `bytes` bytes of vectors that the caller
# is about to make, asked for at once. R starts a full collection whenever
# its vector heap is full and then raises its limit by a fifth only, so that
# making hundreds of megabytes of vectors (the parts of a store, the rows of
# a large result) would go through several full collections, each marking
# every string alive. A single large request raises the limit in one step,
# at a time when little is live (src/vector_heap.h does the same in native
# code). The request is a raw vector that readBin() allocates for an empty
# connection and never writes, so the system lends no memory for it; the
# next collection frees it, and may take a fifth of the limit back, so twice
# the room is asked for. A request that R refuses only loses the speed-up.
# Each request starts a full collection, which costs seconds when much is
# alive, so a size is asked for once a session: later calls find R's limit
# raised already, by this request or by their own collections.
heap_reserved <- new.env(parent = emptyenv())
heap_reserved$bytes <- 0
heap_reserve <- function(bytes) {
  if (bytes < 8388608 || bytes <= heap_reserved$bytes) return(invisible())
  heap_reserved$bytes <- bytes
  con <- rawConnection(raw(0))
  on.exit(close(con))
  tryCatch(readBin(con, "raw", min(2 * bytes, 2^52)), error = function(e) NULL)
  invisible()
}

# The one way this package removes anything: what it made itself (a
# temporary file or folder, an old store, a partial download). unlink()
# without `force` removes a link itself, never what it points to, and
# changes no mode on the way (`force` would chmod through links, making
# their targets writable by all). TRUE for each path that is gone.
remove_made <- function(paths) {
  unlink(paths, recursive = TRUE, force = FALSE)
  # Sys.readlink() is NA for a path that is not there, "" for one that is
  # not a link.
  link <- Sys.readlink(paths)
  !file.exists(paths) & (is.na(link) | !nzchar(link))
}

# Which members of an archive are read: the member policy that the three
# extractors (archive_gnu_tar.R, archive_tar.R, archive_zip.R) share.
#
# An archive is hostile until checked. Only regular-file members are ever
# extracted, and each into a file that the extractor names itself inside
# the caller's temporary folder: nothing is created, written or followed at
# a path that a member names, so links, devices, FIFOs and names that lead
# out of the archive (absolute, or with a ".." component) do nothing. A
# member named like one of the tables that is anything but a regular file,
# or that has such a name, is an error; other members are never looked at.
# A name that ends in "/" is a folder, whatever its type says, as tar and
# zip programs take it.
#
# Member names are handled in an escaped form, bytes outside printable
# ASCII written as backslash escapes as GNU tar's --quoting-style=escape
# does, so that any name compares, splits and prints safely.

# Where a member belongs, from its escaped name: the last component (the
# table it would be), how many folders deep it is ("." and empty
# components do not count), and why it is unsafe, or NA.
member_place <- function(name) {
  parts <- strsplit(name, "/", fixed = TRUE)[[1L]]
  unsafe <- if (startsWith(name, "/")) "is absolute" else
    if (".." %in% parts) "climbs out of its folder" else NA_character_
  parts <- parts[nzchar(parts) & parts != "."]
  list(table = if (length(parts)) parts[length(parts)] else "",
    depth = length(parts) - 1L, unsafe = unsafe)
}

# A member name's bytes in the escaped form: printable ASCII as it is, a
# backslash doubled, newline and tab as \n and \t, other bytes as octal.
escape_name <- function(bytes) {
  i <- as.integer(bytes)
  out <- sprintf("\\%03o", i)
  plain <- i >= 32L & i < 127L
  out[plain] <- intToUtf8(i[plain], multiple = TRUE)
  out[i == 92L] <- "\\\\"
  out[i == 10L] <- "\\n"
  out[i == 9L] <- "\\t"
  paste(out, collapse = "")
}

# Whether the raw name `bytes` could be one of `tables` (it ends with one of
# them): the cheap test that spares the escaping of every other member.
could_be_table <- function(bytes, tables) {
  n <- length(bytes)
  for (t in tables) {
    tb <- charToRaw(t)
    if (n >= length(tb) && identical(bytes[(n - length(tb) + 1L):n], tb)) return(TRUE)
  }
  FALSE
}

# Decides, member by member, which copy of each table is read: the one
# nearest the top of the archive's folders. Two copies at that depth are
# an error (which one is meant cannot be told), found once the whole
# archive is seen, as a copy nearer the top may still come. A table as
# anything but a regular file, or under an unsafe name, is an error at
# once, whatever its depth. A copy that its reader refuses is refused only
# if no copy nearer the top comes: what deeper copies hold never matters.
#   want(name, kind)  for a member of escaped `name` and `kind` ("file",
#                     "dir", or what else it is, e.g. "a symbolic link"):
#                     NULL when it is not to be read, else what take() needs
#   take(w, file)     reads the extracted copy `file`, then removes it
#   result()          the results by table, once every member is seen
taxdump_collector <- function(readers, shown, call) {
  tables <- names(readers)
  got <- list()
  refused <- list()  # the reader's error of the nearest copy so far, by table
  none <- stats::setNames(rep(NA_character_, length(tables)), tables)
  best <- stats::setNames(rep(NA_integer_, length(tables)), tables)
  chosen <- none
  twin <- none
  refuse <- function(m, name, why) {
    abort(paste0("`path` holds a ", m, " that ", why, " ('", name, "' in ", shown,
      "): only regular files under names inside the archive are read."), "archive", call,
      arg = "path")
  }
  want <- function(name, kind) {
    place <- member_place(name)
    m <- place$table
    if (!m %in% tables || identical(kind, "dir") || endsWith(name, "/")) return(NULL)
    if (!is.na(place$unsafe)) refuse(m, name, paste("has a name that", place$unsafe))
    if (!identical(kind, "file")) refuse(m, name, paste("is not a regular file but", kind))
    d <- place$depth
    if (!is.na(best[[m]]) && best[[m]] < d) return(NULL)
    if (!is.na(best[[m]]) && best[[m]] == d) {
      if (is.na(twin[[m]])) twin[[m]] <<- name
      return(NULL)
    }
    list(table = m, depth = d, name = name)
  }
  take <- function(w, file) {
    m <- w$table
    # At the top, no nearer copy can come: its reader's error stands at once.
    value <- if (w$depth == 0L) readers[[m]](file) else
      tryCatch(readers[[m]](file), error = function(e) e)
    unlink(file)
    if (inherits(value, "error")) {
      refused[[m]] <<- value
      got[m] <<- list(NULL)
    } else {
      refused[m] <<- list(NULL)
      got[[m]] <<- value
    }
    best[[m]] <<- w$depth
    chosen[[m]] <<- w$name
    twin[[m]] <<- NA_character_
  }
  result <- function() {
    dup <- which(!is.na(twin))
    if (length(dup)) {
      m <- tables[dup[1L]]
      abort(paste0("`path` holds ", m, " twice at the same depth ('", chosen[[m]],
        "' and '", twin[[m]], "' in ", shown, "): which one to read cannot be told."),
        "archive", call, arg = "path")
    }
    for (m in names(refused)) if (!is.null(refused[[m]])) stop(refused[[m]])
    if (is.null(got[["nodes.dmp"]])) {
      abort(paste0("`path` is an archive without nodes.dmp (", shown, "): it must ",
        "hold the nodes.dmp of a taxonomy dump, at its top or in a folder."), "archive",
        call, arg = "path")
    }
    got[intersect(tables, names(got)[!vapply(got, is.null, TRUE)])]
  }
  list(tables = tables, want = want, take = take, result = result)
}

# The tables of a taxdump archive: tar (plain, or compressed with gzip,
# bzip2 or xz) or zip. This file tells what the archive is and hands it to
# one of three extractors, each of which reports the members named like a
# table to one collector (taxdump_collector(), archive_members.R) that
# decides which copy of each table is read:
#   GNU tar     archive_gnu_tar.R: a child process whose --to-command copies
#               each table into a file of ours, each read while tar unpacks
#               the next;
#   R's reader  archive_tar.R: tar headers over a decompressing connection,
#               for R's own tar (TAR=internal), other tars, and GNU tar
#               without the program its compression needs;
#   zip         archive_zip.R: the central directory read in R, then each
#               chosen member alone.
# Every one of them writes only what the budget of unpack_room.R admits,
# and checks what it wrote.

# Extracts the tables of the archive `full` (`path` as the user gave it)
# that `readers` read into the empty folder `tmp`, and reads each with its
# reader; their results, named by table, where the archive holds the table.
taxdump_extract <- function(full, path, tmp, readers, call) {
  shown <- paste0("'", path, "'")
  kind <- archive_kind(full, shown, call)
  out <- file.path(tmp, "dump")
  dir.create(out)
  what <- paste("a truncated or corrupt", if (kind %in% c("zip", "tar")) kind else
    paste(kind, "tar"), "archive")
  # Errors of the extractors' own making are raised as they are; what a
  # tool or a connection said is the cause of a damaged archive, or of a
  # full temporary folder.
  fail <- function(msg) {
    if (says_no_room(msg)) {
      abort(unpack_full_message("path", shown, "a table"), c("space", "archive"), call,
        arg = "path")
    }
    verb <- if (any(grepl("was stopped", msg, fixed = TRUE))) "could not be unpacked" else
      if (says_unwritable(msg)) paste("could not be unpacked into the temporary folder",
        tempdir(), "(it cannot be written), although it may well be intact") else
      paste("is", what)
    abort(paste0("`path` ", verb, " (", shown, "): ", msg), "archive", call, arg = "path")
  }
  col <- taxdump_collector(readers, shown, call)
  budget <- unpack_budget(shown, call)
  if (kind == "zip") {
    taxdump_unzip(full, out, col, budget, fail)
  } else {
    tar <- taxdump_tar()
    # GNU tar runs the compression's program, which may be missing.
    program <- if (kind == "tar") "" else input_program[[kind]]
    # GNU tar runs under processx; without it (a library missing its ps),
    # R's reader does the work.
    if (tar$gnu && (kind == "tar" || nzchar(Sys.which(program))) &&
        requireNamespace("processx", quietly = TRUE)) {
      taxdump_untar_gnu(full, tar$tar, out, col, budget, fail, call)
    } else {
      taxdump_untar_internal(full, kind, out, col, budget, fail)
    }
  }
  col$result()
}

# What the file `full` is, for read_taxdump(): "zip", "tar" or the
# compression of a tar ("gzip", "bzip2", "xz"); anything else is an error
# that says what it is instead.
archive_kind <- function(full, shown, call) {
  size <- file.info(full, extra_cols = FALSE)$size
  # A FIFO or a device reports no size; neither is read, so that nothing
  # waits for a writer or copies without end.
  head <- if (!is.na(size) && size > 0) readBin(full, "raw", 512L) else raw(0)
  kind <- if (length(head)) input_kind(head) else "empty"
  packed <- kind
  if (kind %in% names(input_connection)) {
    # A compressed file is an archive when what it holds starts with a tar
    # header; one whose start cannot be decompressed is damaged.
    con <- input_connection[[kind]](full, "rb")
    inner <- tryCatch(readBin(con, "raw", 512L), warning = function(w) NULL,
      error = function(e) NULL)
    close(con)
    # Nothing at all from a file larger than any empty stream: R's bzip2
    # connection says no more when the first block is damaged.
    if (identical(inner, raw(0)) && size > 64) inner <- NULL
    if (is.null(inner)) {
      abort(paste0("`path` is a damaged ", input_label[[kind]], " file (", shown,
        "): its start cannot be decompressed."), "archive", call, arg = "path")
    }
    packed <- if (is_tar_header(inner)) "tar" else paste(kind, "file")
  }
  if (packed %in% c("tar", "zip")) return(kind)
  what <- switch(packed, text = "a file", `gzip file` = , `bzip2 file` = ,
    `xz file` = paste("a", input_label[[kind]], "file"),
    zstd = "a zstd-compressed file, which R cannot decompress",
    empty = "empty, or not a regular file (a FIFO or a device)",
    paste("a", packed, "archive"))
  abort(paste0("`path` is neither a dump folder nor an archive of one: ", shown, " is ",
    what, ". Give the folder or the .tar.gz, .tar or .zip archive that holds nodes.dmp ",
    "(read a single table with read_taxonomy(), name_index() or read_dmp())."),
    "input", call, arg = "path")
}

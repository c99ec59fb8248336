# Extraction of taxdump archives: hostile and unusual members, interrupts,
# a killed R and a tar that dies.

# Writes the archive `file` of members from a list of rows (name, type:
# "file", "dir", "symlink", "hardlink", "fifo", "chr"; data; link; pax
# keywords) with python3's tarfile or zipfile: `format` "pax", "gnu" or
# "zip". Zip members of a non-file type get that Unix mode in their
# attributes, and `size` overrides the recorded uncompressed size.
py_archive <- function(file, members, format = "pax") {
  testthat::skip_if(!nzchar(Sys.which("python3")), "no python3")
  members_json <- tempfile(fileext = ".json")
  on.exit(unlink(members_json))
  rows <- vapply(members, function(m) {
    field <- function(k) if (is.null(m[[k]])) "null" else paste0("\"", m[[k]], "\"")
    pax <- if (is.null(m$pax)) "{}" else paste0("{", paste0("\"", names(m$pax), "\": \"",
      m$pax, "\"", collapse = ", "), "}")
    sprintf('{"name": %s, "type": %s, "data": %s, "link": %s, "size": %s, "pax": %s}',
      field("name"), field("type"), field("data"), field("link"),
      if (is.null(m$size)) "null" else m$size, pax)
  }, "")
  writeLines(paste0("[", paste(rows, collapse = ",\n"), "]"), members_json)
  script <- '
import io, json, sys, tarfile, warnings, zipfile
warnings.simplefilter("ignore")
members_json, out, fmt = sys.argv[1], sys.argv[2], sys.argv[3]
rows = json.load(open(members_json))
def data(r): return open(r["data"][1:], "rb").read() if (r["data"] or "").startswith("@") else (r["data"] or "").encode()
if fmt == "zip":
    modes = {"file": 0o100644, "dir": 0o40755, "symlink": 0o120777, "fifo": 0o10644, "chr": 0o20644}
    with zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED) as z:
        for r in rows:
            zi = zipfile.ZipInfo(r["name"]); zi.create_system = 3
            zi.external_attr = modes[r["type"]] << 16
            z.writestr(zi, r["link"].encode() if r["type"] == "symlink" else data(r))
    if any(r["size"] is not None for r in rows):
        b = bytearray(open(out, "rb").read())
        for r in rows:
            if r["size"] is None: continue
            n = r["name"].encode(); real = len(data(r))
            for sig, off in ((b"PK\\x03\\x04", 22), (b"PK\\x01\\x02", 24)):
                at = 0
                while True:
                    at = b.find(sig, at)
                    if at < 0: break
                    if n in b[at:at + 100] and int.from_bytes(b[at + off:at + off + 4], "little") == real:
                        b[at + off:at + off + 4] = r["size"].to_bytes(4, "little")
                    at += 4
        open(out, "wb").write(bytes(b))
else:
    kinds = {"file": tarfile.REGTYPE, "dir": tarfile.DIRTYPE, "symlink": tarfile.SYMTYPE,
             "hardlink": tarfile.LNKTYPE, "fifo": tarfile.FIFOTYPE, "chr": tarfile.CHRTYPE}
    mode = "w:gz" if out.endswith(".gz") else "w"
    with tarfile.open(out, mode, format=tarfile.GNU_FORMAT if fmt == "gnu" else tarfile.PAX_FORMAT) as t:
        for r in rows:
            ti = tarfile.TarInfo(r["name"]); ti.type = kinds[r["type"]]; ti.mode = 0o777
            if r["link"]: ti.linkname = r["link"]
            if r["type"] == "chr": ti.devmajor, ti.devminor = 1, 5
            if r["pax"]: ti.pax_headers = r["pax"]
            b = data(r) if r["type"] == "file" else b""
            ti.size = len(b)
            t.addfile(ti, io.BytesIO(b) if r["type"] == "file" else None)
'
  status <- system2("python3", c("-c", shQuote(script), shQuote(members_json), shQuote(file), format))
  if (status != 0L) stop("python3 could not write the archive")
  file
}

# A folder and a file outside every temporary folder that the reads use,
# with known content and modes; snapshot() records all of it.
local_victim <- function(env = parent.frame()) {
  dir <- withr::local_tempfile(.local_envir = env)
  dir.create(file.path(dir, "dir"), recursive = TRUE)
  writeLines("precious", file.path(dir, "file"))
  Sys.chmod(file.path(dir, "file"), "640")
  Sys.chmod(file.path(dir, "dir"), "750")
  dir
}
snapshot <- function(dir) {
  files <- list.files(dir, recursive = TRUE, all.files = TRUE, include.dirs = TRUE,
    full.names = TRUE)
  info <- file.info(files, extra_cols = FALSE)
  md5 <- rep(NA_character_, length(files))
  md5[!info$isdir] <- unname(tools::md5sum(files[!info$isdir]))
  data.frame(file = files, mode = format(info$mode), size = info$size, md5 = md5)
}

# Runs read_taxdump(`archive`) in a child R with `env`, that must end
# within `timeout` seconds; what it returned or the error it gave, its
# warnings, and what it left in its temporary folder.
read_in_child <- function(archive, env = character(0), timeout = 60) {
  out <- tempfile(fileext = ".rds")
  on.exit(unlink(out))
  code <- sprintf('
    library(morvane)
    warned <- character(0)
    res <- withCallingHandlers(tryCatch({
      td <- read_taxdump(%s)
      list(ok = TRUE, nodes = length(td$taxonomy$tax_id), names = !is.null(td$names))
    }, error = function(e) list(ok = FALSE, error = conditionMessage(e))),
    warning = function(w) {
      warned <<- c(warned, conditionMessage(w))
      invokeRestart("muffleWarning")
    })
    res$warnings <- warned
    res$left <- list.files(tempdir(), pattern = "^morvane-", all.files = TRUE)
    saveRDS(res, %s)', deparse(archive), deparse(out))
  env <- c("current", R_LIBS = paste(.libPaths(), collapse = .Platform$path.sep), env)
  run <- processx::run(file.path(R.home("bin"), "Rscript"), c("-e", code), env = env,
    timeout = timeout, error_on_status = FALSE)
  if (isTRUE(run$timeout)) return(list(ok = NA, error = "timed out"))
  if (!file.exists(out)) return(list(ok = NA, error = paste(run$stderr, collapse = "\n")))
  readRDS(out)
}

test_that("hostile and unusual archives change nothing outside, and end", {
  skip_on_os("windows")
  skip_if_not_installed("processx")
  victim <- local_victim()
  nodes <- paste0("@", sample_file("nodes.dmp"))
  want_nodes <- length(read_taxonomy(sample_file("nodes.dmp"))$tax_id)
  top <- list(name = "nodes.dmp", type = "file", data = nodes)
  vfile <- file.path(victim, "file")
  vdir <- file.path(victim, "dir")
  climb <- paste0(paste(rep("..", 12), collapse = "/"), vdir, "/nodes.dmp")
  root <- identical(unname(Sys.info()[["effective_user"]]), "root")
  # One row per kind of attack: the members, and the error (a pattern) or
  # NA for a read that succeeds.
  cases <- list(
    link_table = list(members = list(top,
      list(name = "names.dmp", type = "symlink", link = vfile)),
      error = "holds a names.dmp that is not a regular file"),
    link_folder = list(members = list(
      list(name = "sub", type = "symlink", link = vdir),
      list(name = "sub/nodes.dmp", type = "file", data = nodes)), error = NA),
    hard_link = list(members = list(top,
      list(name = "merged.dmp", type = "hardlink", link = vfile)),
      error = "holds a merged.dmp that is not a regular file"),
    climbing = list(members = list(top, list(name = climb, type = "file", data = "x")),
      error = "holds a nodes.dmp that has a name that climbs out"),
    absolute = list(members = list(top,
      list(name = file.path(vdir, "names.dmp"), type = "file", data = "x")),
      error = "holds a names.dmp that has a name that is absolute"),
    fifo = list(members = list(top, list(name = "names.dmp", type = "fifo")),
      error = "holds a names.dmp that is not a regular file"),
    device = list(members = list(top, list(name = "names.dmp", type = "chr")),
      error = "holds a names.dmp that is not a regular file", root = TRUE),
    others_ignored = list(members = list(
      list(name = "evil", type = "symlink", link = vfile),
      list(name = "pipe", type = "fifo"),
      list(name = "../../up.txt", type = "file", data = "x"),
      list(name = "nodes.dmp", type = "dir"), top), error = NA),
    twice = list(members = list(list(name = "a/nodes.dmp", type = "file", data = nodes),
      list(name = "b/nodes.dmp", type = "file", data = nodes)),
      error = "holds nodes.dmp twice at the same depth \\('a/nodes.dmp' and 'b/nodes.dmp'"),
    pax_vendor = list(members = list(list(name = "nodes.dmp", type = "file", data = nodes,
      pax = c(LIBARCHIVE.xattr.user.x = "eA==", VENDOR.foo = "bar"))), error = NA),
    gnu_long_name = list(members = list(list(name = paste0(strrep("long/", 30), "nodes.dmp"),
      type = "file", data = nodes)), format = "gnu", error = NA)
  )
  # The same attacks in a zip archive, and two of zip's own.
  zip_cases <- c(stats::setNames(cases[c("link_table", "climbing", "absolute", "fifo")],
    c("zip_link", "zip_climbing", "zip_absolute", "zip_fifo")), list(
    zip_twice = list(members = list(top, top), error = "holds nodes.dmp twice"),
    zip_larger = list(members = list(list(name = "nodes.dmp", type = "file", data = nodes,
      size = 100)), error = "is a truncated or corrupt zip archive")))
  runs <- list()
  for (k in names(cases)) {
    if (isTRUE(cases[[k]]$root) && !root) next
    file <- py_archive(withr::local_tempfile(fileext = ".tar.gz"), cases[[k]]$members,
      if (is.null(cases[[k]]$format)) "pax" else cases[[k]]$format)
    runs[[paste(k, "GNU tar")]] <- list(case = cases[[k]], file = file, env = character(0))
    runs[[paste(k, "R's tar")]] <- list(case = cases[[k]], file = file,
      env = c(TAR = "internal"))
  }
  for (k in names(zip_cases)) {
    file <- py_archive(withr::local_tempfile(fileext = ".zip"), zip_cases[[k]]$members, "zip")
    runs[[k]] <- list(case = zip_cases[[k]], file = file, env = character(0))
  }
  before <- snapshot(victim)
  for (k in names(runs)) {
    r <- runs[[k]]
    got <- read_in_child(r$file, r$env)
    if (is.na(r$case$error)) {
      expect_true(isTRUE(got$ok), info = paste(k, got$error))
      expect_identical(got$nodes, want_nodes, info = k)
    } else {
      expect_false(isTRUE(got$ok), info = k)
      expect_match(got$error, r$case$error, info = k)
    }
    expect_identical(got$left, character(0), info = k)
    expect_identical(snapshot(victim), before, info = k)
  }
  # A FIFO given as the archive, with no writer, is refused at once.
  fifo <- withr::local_tempfile()
  skip_if(system2("mkfifo", shQuote(fifo)) != 0L, "mkfifo failed")
  got <- read_in_child(fifo, timeout = 30)
  expect_match(got$error, "is empty, or not a regular file")
})

test_that("tar's warnings are warnings, once each; R's reader takes pax quietly", {
  skip_on_os("windows")
  skip_if_not(morvane:::taxdump_tar()$gnu, "no GNU tar")
  nodes <- paste0("@", sample_file("nodes.dmp"))
  file <- py_archive(withr::local_tempfile(fileext = ".tar"), list(
    list(name = "nodes.dmp", type = "file", data = nodes, pax = c(VENDOR.foo = "bar")),
    list(name = "other", type = "file", data = "x", pax = c(VENDOR.foo = "bar"))))
  got <- testthat::capture_warnings(td <- read_taxdump(file))
  expect_match(got, "Ignoring unknown extended header keyword 'VENDOR.foo'")
  expect_length(got, 1L)
  expect_s3_class(td, "morvane_taxdump")
  withr::with_envvar(c(TAR = "internal"), expect_silent(read_taxdump(file)))
})

# A tar.gz whose first member is `gigabytes` of zeros, then nodes.dmp, so
# that GNU tar spends seconds before it lists anything: gzip members of a
# mebibyte of zeros each, one after the other.
local_slow_archive <- function(gigabytes = 6, env = parent.frame()) {
  file <- withr::local_tempfile(fileext = ".tar.gz", .local_envir = env)
  gz <- function(bytes) {
    f <- tempfile()
    on.exit(unlink(f))
    con <- gzfile(f, "wb", compression = 1)
    writeBin(bytes, con)
    close(con)
    readBin(f, "raw", file.size(f))
  }
  header <- function(name, size) {
    h <- raw(512)
    put <- function(at, text) h[at + seq_along(charToRaw(text)) - 1L] <<- charToRaw(text)
    put(1, name)
    put(101, "0000644")
    put(109, "0000000")
    put(117, "0000000")
    octal <- function(x, width) {
      digits <- character(0)
      repeat {
        digits <- c(x %% 8, digits)
        x <- x %/% 8
        if (x == 0) break
      }
      formatC(paste(digits, collapse = ""), width = width, flag = "0")
    }
    put(125, octal(size, 11))
    put(137, octal(0, 11))
    put(157, "0")
    put(258, "ustar")
    put(264, "00")
    h[149:156] <- charToRaw("        ")
    put(149, octal(sum(as.integer(h)), 6))
    h[155] <- as.raw(0)
    h
  }
  nodes <- readBin(sample_file("nodes.dmp"), "raw", file.size(sample_file("nodes.dmp")))
  size <- gigabytes * 1024^3
  zeros <- gz(raw(1048576))
  pad <- function(n) raw((512 - n %% 512) %% 512)
  out <- file(file, "wb")
  writeBin(gz(header("filler", size)), out)
  for (i in seq_len(gigabytes * 1024)) writeBin(zeros, out)
  writeBin(gz(c(header("nodes.dmp", length(nodes)), nodes, pad(length(nodes)), raw(1024))), out)
  close(out)
  file
}

# Starts a child R that reads `archive` and reports how it ended; returns
# the process once GNU tar runs under it, with tar's process handles.
start_reading <- function(archive) {
  code <- sprintf('
    library(morvane)
    cat("ready\\n")
    res <- tryCatch(paste("read", length(read_taxdump(%s)$taxonomy$tax_id)),
      interrupt = function(e) "interrupted", error = function(e) conditionMessage(e))
    cat(res, "\\n")
    cat("left:", list.files(tempdir(), pattern = "^morvane-", all.files = TRUE), "\\n")',
    deparse(archive))
  p <- processx::process$new(file.path(R.home("bin"), "Rscript"), c("-e", code),
    env = c("current", R_LIBS = paste(.libPaths(), collapse = .Platform$path.sep)),
    stdout = "|", stderr = "|", cleanup_tree = TRUE)
  deadline <- Sys.time() + 30
  tars <- list()
  while (!length(tars) && Sys.time() < deadline && p$is_alive()) {
    Sys.sleep(0.05)
    kids <- tryCatch(ps::ps_children(p$as_ps_handle(), recursive = TRUE),
      error = function(e) list())
    tars <- Filter(function(h) identical(tryCatch(ps::ps_name(h), error = function(e) ""),
      "tar"), kids)
  }
  list(p = p, tars = tars)
}

# Whether every process in `handles` ends within `seconds`.
all_gone <- function(handles, seconds = 10) {
  deadline <- Sys.time() + seconds
  repeat {
    alive <- vapply(handles, function(h) tryCatch(ps::ps_is_running(h) &&
      ps::ps_status(h) != "zombie", error = function(e) FALSE), TRUE)
    if (!any(alive)) return(TRUE)
    if (Sys.time() > deadline) return(FALSE)
    Sys.sleep(0.05)
  }
}

test_that("an interrupt, a killed R and a killed tar stop tar and leave nothing", {
  skip_on_os("windows")
  skip_if_not_installed("ps")
  skip_if_not(morvane:::taxdump_tar()$gnu, "no GNU tar")
  archive <- local_slow_archive()
  # What the child prints once it has ended: how the read ended, and what
  # its temporary folder holds.
  ended <- function(p) {
    p$wait(30000)
    out <- p$read_all_output_lines()
    list(res = trimws(out[2L]), left = trimws(sub("^left:", "", out[3L])))
  }

  run <- start_reading(archive)
  expect_true(length(run$tars) > 0L)
  run$p$interrupt()
  got <- ended(run$p)
  expect_identical(got$res, "interrupted")
  expect_identical(got$left, "")
  expect_true(all_gone(run$tars, 2))

  # tar killed from outside mid-way: an error that says so, nothing left.
  run <- start_reading(archive)
  expect_true(length(run$tars) > 0L)
  for (h in run$tars) ps::ps_kill(h)
  got <- ended(run$p)
  expect_match(got$res, "could not be unpacked .*tar was stopped by signal 9")
  expect_identical(got$left, "")

  # R itself killed: the pipe from R closes, and tar is stopped.
  for (sig in c("SIGTERM", "SIGKILL")) {
    run <- start_reading(archive)
    expect_true(length(run$tars) > 0L, info = sig)
    run$p$signal(tools::SIGTERM * (sig == "SIGTERM") + tools::SIGKILL * (sig == "SIGKILL"))
    expect_true(all_gone(run$tars, 5), info = sig)
    run$p$wait(10000)
  }
})

# How fast are building the name index and looking names up in it, compared
# with the routines alone and with what an R user would otherwise do, and
# how soon does a saved index answer in a new process or on cluster workers?
#
#   Rscript bench/names.R                          # full size, about 10 minutes
#   MORVANE_BENCH_SMALL=1 Rscript bench/names.R    # tiny data, seconds
#
# Data, written to a temporary folder: the names.dmp of 2,670,456 names from
# specData of r-bioc-genomeinfodbdata (write_real_names_dmp()) and the
# names.dmp of about 4 M lines of the full-scale taxdump (write_full_taxdump(),
# synonyms, common names and authorities). Small mode uses the small taxdump
# for both.
#
# 1. Build, each contender in a fresh R process (a first call pays for R's
#    global string cache), rounds interleaved, medians; peak memory above
#    the process's size before the call:
#      name_index   name_index(f)
#      routine      morvane:::native_dmp_names(f, NULL), the floor of name_index()
#      read bytes   readBin() of the whole file
#      R way        data.table::fread of tax ids and names, tolower(),
#                   order(method = "radix")  (2.67 M file only)
#      SQLite       fread, then a table (tax_id, name) with an index on
#                   name COLLATE NOCASE  (2.67 M file only)
# 2. Lookups on the 2.67 M index, 1e6 names drawn from the file in random
#    letter case, or 1e6 tax ids drawn from its lines; in one process, the
#    two sides of each ratio timed one after the other, their order swapped
#    every round, a collection before each:
#      find_taxa    vs native_find_names + native_block_strings of the
#                   offsets of the rows returned
#      taxon_id     vs native_find_names alone, and vs match(tolower(q),
#                   lower_names) on a fresh copy of lower_names
#      taxon_names  vs native_block_strings of the offsets it returns
#                   (later calls; its first call, which makes the table by
#                   tax id, is timed in part 3)
# 3. Restore: saveRDS() of the index, then in a fresh process readRDS() and
#    the first find_taxa(), taxon_id() and taxon_names() calls; and the index
#    sent to a two-worker PSOCK cluster, timed on the workers from receipt to
#    the first answer.
suppressPackageStartupMessages({
  library(morvane)
  library(data.table)
  library(DBI)
  library(RSQLite)
})
setDTthreads(1)

# The shared bench code, in bench/lib/ beside this script.
source(file.path(dirname(sub("^--file=", "", grep("^--file=", c(commandArgs(FALSE), "--file=bench/."), value = TRUE)[1])), "lib", "common.R"), chdir = TRUE)
small <- bench_small()
reps <- if (small) 1L else as.integer(Sys.getenv("BENCH_REPS", "3"))
m <- if (small) 1e4 else 1e6

dir <- tempfile("names-bench-")
dir.create(dir)
on.exit(unlink(dir, recursive = TRUE), add = TRUE)
full_dir <- file.path(dir, "full")
write_full_taxdump(full_dir)
files <- c(real = file.path(dir, "names.dmp"), full = file.path(full_dir, "names.dmp"))
if (small) {
  files[["real"]] <- files[["full"]]
} else {
  write_real_names_dmp(files[["real"]])
}
lines_of <- function(f) {
  ix <- morvane:::native_dmp_names(f, NULL)
  length(ix[[3]]) + length(ix[[7]])
}
size <- vapply(files, lines_of, 0)
for (k in names(files)) {
  cat(sprintf("%s names.dmp: %s lines, %.1f MiB\n", k,
    format(size[[k]], big.mark = ","), file.size(files[[k]]) / 2^20))
}
# 1. Build --------------------------------------------------------------------

# Every build child attaches the same packages, reads with data.table on one
# thread, and meets R's heap as it is after start-up (no collection first).
build_packages <- c("morvane", "data.table", "DBI", "RSQLite")
one_thread <- function() data.table::setDTthreads(1)
contenders <- list(
  name_index = function(a) name_index(a$f),
  routine = function(a) morvane:::native_dmp_names(a$f, NULL),
  `read bytes` = function(a) readBin(a$f, "raw", file.size(a$f)),
  `R way` = function(a) {
    d <- data.table::fread(a$f, sep = "\t", header = FALSE, quote = "", select = c(1L, 3L))
    lower <- tolower(d[[2]])
    o <- order(lower, method = "radix")
    list(tax_id = d[[1]][o], lower = lower[o])
  },
  SQLite = function(a) {
    d <- data.table::fread(a$f, sep = "\t", header = FALSE, quote = "", select = c(1L, 3L))
    con <- DBI::dbConnect(RSQLite::SQLite(), a$db)
    DBI::dbWriteTable(con, "names", data.frame(tax_id = d[[1]], name = d[[2]]), overwrite = TRUE)
    DBI::dbExecute(con, "CREATE INDEX names_name ON names (name COLLATE NOCASE)")
    DBI::dbDisconnect(con)
  })
plan <- rbind(
  data.frame(file = "real", contender = names(contenders)),
  data.frame(file = "full", contender = c("name_index", "routine", "read bytes")))
runs <- list()
for (r in seq_len(reps)) {
  for (i in seq_len(nrow(plan))) {
    db <- file.path(dir, sprintf("build-%d.sqlite", r))
    v <- bench_fresh(contenders[[plan$contender[i]]],
      args = list(f = files[[plan$file[i]]], db = db),
      packages = build_packages, options = one_thread, gc_first = FALSE, dir = dir)
    runs[[length(runs) + 1L]] <- data.frame(plan[i, ], seconds = v[["seconds"]],
      peak_mb = v[["peak_mib"]])
    unlink(db)
  }
}
runs <- do.call(rbind, runs)
build <- aggregate(cbind(seconds, peak_mb) ~ file + contender, runs, median)
build <- build[order(match(build$file, names(files)), match(build$contender, names(contenders))), ]
floor_s <- build$seconds[build$contender == "routine"][match(build$file, c("real", "full"))]
build$vs_routine <- build$seconds / floor_s
build$lines <- size[build$file]
cat(sprintf("\n1. Build (median of %d fresh processes)\n", reps))
print(format(build, digits = 3), row.names = FALSE)

# 2. Lookups ------------------------------------------------------------------

f <- files[["real"]]
index <- name_index(f)
parts <- index_parts(index)
dmp <- fread(f, sep = "\t", header = FALSE, quote = "", select = c(1L, 3L))
names(dmp) <- c("tax_id", "name")
lower_names <- tolower(dmp$name)

# Random letter case: every ASCII letter of every query flipped with
# probability one half.
random_case <- function(q) {
  bytes <- charToRaw(paste(q, collapse = "\n"))
  letter <- (bytes >= as.raw(0x41) & bytes <= as.raw(0x5a)) |
    (bytes >= as.raw(0x61) & bytes <= as.raw(0x7a))
  flip <- letter & runif(length(bytes)) < 0.5
  bytes[flip] <- xor(bytes[flip], as.raw(0x20))
  strsplit(rawToChar(bytes), "\n", fixed = TRUE)[[1]]
}
timed <- function(f) bench_time(f)[["seconds"]]
row_offsets <- function(h) {
  n <- h[[2]] - h[[1]] + 1L
  n[is.na(n)] <- 0L
  parts$offset[sequence(n, from = ifelse(is.na(h[[1]]), 1L, h[[1]]))]
}
# Both sides of a ratio in one round, in an order that alternates.
pair <- function(r, a, b) {
  if (r %% 2L) {
    ta <- a()
    tb <- b()
  } else {
    tb <- b()
    ta <- a()
  }
  c(ta, tb)
}

# The offset of each tax id's scientific name (its first in the pool, where
# it has several), as taxon_names() finds it.
sci <- with(parts, data.frame(tax_id = c(tax_id[scientific == 1L], na_tax_id[na_scientific == 1L]),
  offset = c(offset[scientific == 1L], na_offset[na_scientific == 1L])))
sci <- sci[order(sci$tax_id, sci$offset, method = "radix"), ]

set.seed(42)
lookups <- list()
invisible(taxon_names(index, 1L))  # its table by tax id, made once (timed in part 3)
for (r in seq_len(reps)) {
  q <- random_case(sample(dmp$name, m, replace = TRUE))
  ids <- sample(dmp$tax_id, m, replace = TRUE)
  ft <- pair(r, function() timed(function() res <<- find_taxa(index, q)),
    function() timed(function() {
      h <- morvane:::native_find_names(parts$pool, parts$offset, q)
      s <- morvane:::native_block_strings(parts$pool, row_offsets(h))
    }))
  rows <- nrow(res)
  rm(res)
  ti <- pair(r, function() timed(function() res <<- suppressWarnings(taxon_id(index, q))),
    function() timed(function() h <<- morvane:::native_find_names(parts$pool, parts$offset, q)))
  lower_copy <- lower_names[seq_along(lower_names)]
  t_match <- timed(function() pos <<- match(tolower(q), lower_copy))
  sci_offsets <- sci$offset[match(ids, sci$tax_id)]
  tn <- pair(r, function() timed(function() res <<- taxon_names(index, ids)),
    function() timed(function() s <<- morvane:::native_block_strings(parts$pool, sci_offsets)))
  stopifnot(identical(res, s))
  lookups[[r]] <- data.frame(
    call = c("find_taxa", "taxon_id", "taxon_id", "taxon_names"),
    vs = c("find_names + block_strings", "find_names", "match(tolower())", "block_strings"),
    seconds = c(ft[1], ti[1], ti[1], tn[1]),
    floor_seconds = c(ft[2], ti[2], t_match, tn[2]),
    rows = c(rows, m, m, m))
}
lookups <- do.call(rbind, lookups)
lookups <- aggregate(cbind(seconds, floor_seconds, rows) ~ call + vs, lookups, median)
lookups$ratio <- lookups$seconds / lookups$floor_seconds
cat(sprintf("\n2. Lookups of %s queries on the %s-name index (median of %d)\n",
  format(m, big.mark = ",", scientific = FALSE), format(size[["real"]], big.mark = ","), reps))
print(format(lookups, digits = 3), row.names = FALSE)

# 3. Restore ------------------------------------------------------------------

rds <- file.path(dir, "index.rds")
t_save <- median(vapply(seq_len(reps), function(r) timed(function() saveRDS(index, rds)), 0))
# Each step timed in turn in one fresh process, on the index just read.
restore <- list(
  read = function(a) a$ix <- readRDS(a$rds),
  find = function(a) find_taxa(a$ix, a$probe),
  id = function(a) suppressWarnings(taxon_id(a$ix, a$probe)),
  names = function(a) taxon_names(a$ix, a$probe_id))
probe <- dmp$name[[length(dmp$name) %/% 2L]]
probe_id <- dmp$tax_id[[length(dmp$name) %/% 2L]]
fresh <- t(vapply(seq_len(reps), function(r) {
  bench_fresh(restore, args = list(rds = rds, probe = probe, probe_id = as.integer(probe_id)),
    dir = dir)[, "seconds"]
}, numeric(4)))
rebuild <- build$seconds[build$file == "real" & build$contender == "name_index"]

cl <- parallel::makePSOCKcluster(2)
invisible(parallel::clusterEvalQ(cl, suppressPackageStartupMessages(library(morvane))))
on_workers <- t(vapply(seq_len(reps), function(r) {
  wall <- system.time(w <- parallel::clusterCall(cl, function(ix, q) {
    system.time(find_taxa(ix, q))[["elapsed"]]
  }, index, probe))[["elapsed"]]
  c(max(unlist(w)), wall)
}, numeric(2)))
parallel::stopCluster(cl)

restored <- data.frame(
  step = c("saveRDS()", "readRDS() in a fresh process",
    "then first find_taxa()", "then first taxon_id()",
    "then first taxon_names() (makes its table)",
    "PSOCK worker: first find_taxa() after receipt",
    "PSOCK: clusterCall() of that, wall time",
    "name_index() in a fresh process, for comparison"),
  seconds = c(t_save, apply(fresh, 2, median), apply(on_workers, 2, median), rebuild))
cat(sprintf("\n3. Restore of the %s-name index (median of %d)\n",
  format(size[["real"]], big.mark = ","), reps))
print(format(restored, digits = 3), row.names = FALSE)

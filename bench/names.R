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
rscript <- file.path(R.home("bin"), "Rscript")
run_child <- function(script, ...) {
  out <- system2(rscript, c(shQuote(script), vapply(c(...), shQuote, "")), stdout = TRUE)
  as.numeric(strsplit(trimws(tail(out, 1)), " +")[[1]])
}

# 1. Build --------------------------------------------------------------------

child_prelude <- '
suppressPackageStartupMessages({library(morvane); library(data.table); library(DBI); library(RSQLite)})
setDTthreads(1)
status_kb <- function(field) {
  line <- grep(paste0("^", field, ":"), readLines("/proc/self/status"), value = TRUE)
  as.numeric(gsub("[^0-9]", "", line))
}
args <- commandArgs(TRUE)
f <- args[1]
db <- args[2]
before <- status_kb("VmRSS")
'
child_report <- '
cat(t[["elapsed"]], (status_kb("VmHWM") - before) / 1024, "\n")
'
contenders <- list(
  name_index = 't <- system.time(ix <- name_index(f))',
  routine = 't <- system.time(ix <- morvane:::native_dmp_names(f, NULL))',
  `read bytes` = 't <- system.time(bytes <- readBin(f, "raw", file.size(f)))',
  `R way` = 't <- system.time({
    d <- fread(f, sep = "\\t", header = FALSE, quote = "", select = c(1L, 3L))
    lower <- tolower(d[[2]])
    o <- order(lower, method = "radix")
    ix <- list(tax_id = d[[1]][o], lower = lower[o])
  })',
  SQLite = 't <- system.time({
    d <- fread(f, sep = "\\t", header = FALSE, quote = "", select = c(1L, 3L))
    con <- dbConnect(SQLite(), db)
    dbWriteTable(con, "names", data.frame(tax_id = d[[1]], name = d[[2]]), overwrite = TRUE)
    dbExecute(con, "CREATE INDEX names_name ON names (name COLLATE NOCASE)")
    dbDisconnect(con)
  })')
scripts <- vapply(names(contenders), function(k) {
  path <- file.path(dir, paste0("build-", gsub(" ", "_", k), ".R"))
  writeLines(c(child_prelude, contenders[[k]], child_report), path)
  path
}, "")
plan <- rbind(
  data.frame(file = "real", contender = names(contenders)),
  data.frame(file = "full", contender = c("name_index", "routine", "read bytes")))
runs <- list()
for (r in seq_len(reps)) {
  for (i in seq_len(nrow(plan))) {
    db <- file.path(dir, sprintf("build-%d.sqlite", r))
    v <- run_child(scripts[[plan$contender[i]]], files[[plan$file[i]]], db)
    runs[[length(runs) + 1L]] <- data.frame(plan[i, ], seconds = v[1], peak_mb = v[2])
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
env <- index$data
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
timed <- function(expr) {
  invisible(gc())
  system.time(expr)[["elapsed"]]
}
row_offsets <- function(h) {
  n <- h[[2]] - h[[1]] + 1L
  n[is.na(n)] <- 0L
  env$offset[sequence(n, from = ifelse(is.na(h[[1]]), 1L, h[[1]]))]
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

set.seed(42)
lookups <- list()
invisible(taxon_names(index, 1L))  # its table by tax id, made once (timed in part 3)
for (r in seq_len(reps)) {
  q <- random_case(sample(dmp$name, m, replace = TRUE))
  ids <- sample(dmp$tax_id, m, replace = TRUE)
  ft <- pair(r, function() timed(res <<- find_taxa(index, q)),
    function() timed({
      h <- morvane:::native_find_names(env$pool, env$offset, q)
      s <- morvane:::native_block_strings(env$pool, row_offsets(h))
    }))
  rows <- nrow(res)
  rm(res)
  ti <- pair(r, function() timed(res <<- suppressWarnings(taxon_id(index, q))),
    function() timed(h <<- morvane:::native_find_names(env$pool, env$offset, q)))
  lower_copy <- lower_names[seq_along(lower_names)]
  t_match <- timed(pos <- match(tolower(q), lower_copy))
  sci <- morvane:::index_sci_table(env)
  sci_offsets <- if (is.null(sci$table)) sci$offsets[match(ids, sci$ids)] else sci$table[ids]
  tn <- pair(r, function() timed(res <<- taxon_names(index, ids)),
    function() timed(s <<- morvane:::native_block_strings(env$pool, sci_offsets)))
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
t_save <- median(vapply(seq_len(reps), function(r) timed(saveRDS(index, rds)), 0))
restore <- file.path(dir, "restore.R")
writeLines(c(
  'suppressPackageStartupMessages(library(morvane))',
  'args <- commandArgs(TRUE)',
  't_read <- system.time(ix <- readRDS(args[1]))[["elapsed"]]',
  't_find <- system.time(find_taxa(ix, args[2]))[["elapsed"]]',
  't_id <- system.time(suppressWarnings(taxon_id(ix, args[2])))[["elapsed"]]',
  't_names <- system.time(taxon_names(ix, as.integer(args[3])))[["elapsed"]]',
  'cat(t_read, t_find, t_id, t_names, "\n")'), restore)
probe <- dmp$name[[length(dmp$name) %/% 2L]]
probe_id <- dmp$tax_id[[length(dmp$name) %/% 2L]]
fresh <- t(vapply(seq_len(reps), function(r) run_child(restore, rds, probe, probe_id),
  numeric(4)))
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

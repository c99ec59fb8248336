# How fast are building the name index and looking names up in it, compared
# with what an R user would otherwise do?
#
#   Rscript bench/names.R
#
# Data: a names.dmp of 2,670,456 names (tax id, "Genus species", an empty
# unique name, and "scientific name" on the first line of a tax id, "synonym"
# on its further lines) built in a temporary folder from the specData table of
# the Debian package r-bioc-genomeinfodbdata.
#
# Build, each contender timed inside a fresh R process (a first call pays for
# R's global string cache), with its peak memory above the process's size
# before the call:
#   morvane   .Call(morvane_dmp_names, f, NULL)
#   R way     data.table::fread of tax ids and names, tolower(), order(method = "radix")
#   SQLite    fread, then a file database: table (tax_id, name) and an index
#             on name COLLATE NOCASE, the insert included
#   floor     readBin() of the whole file
# Lookups of 1e3, 1e5 and 1e6 names in random letter case, in one process
# with every index built:
#   morvane   .Call(morvane_find_names, pool, offsets, queries)
#   match     match(tolower(queries), lower_names), on a fresh copy of
#             lower_names each time so that match builds its hash table anew
#   SQLite    the queries written to a temporary table and joined to the index
suppressPackageStartupMessages({
  library(morvane)
  library(data.table)
  library(DBI)
  library(RSQLite)
})
setDTthreads(1)
reps <- as.integer(Sys.getenv("BENCH_REPS", "3"))

dir <- tempfile("names-bench-")
dir.create(dir)
on.exit(unlink(dir, recursive = TRUE), add = TRUE)
f <- file.path(dir, "names.dmp")

source(file.path(bench_dir(), "names-dmp.R"))
written <- write_real_names_dmp(f)
tax_id <- written$tax_id
name <- written$name
rm(written)
file_mb <- file.size(f) / 2^20
cat(sprintf("names.dmp: %d lines, %.1f MiB\n\n", length(name), file_mb))

# Build ---------------------------------------------------------------------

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
  floor = 't <- system.time(bytes <- readBin(f, "raw", file.size(f)))',
  morvane = 't <- system.time(ix <- .Call(morvane:::morvane_dmp_names, f, NULL))',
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
rscript <- file.path(R.home("bin"), "Rscript")
runs <- list()
for (r in seq_len(reps)) {
  for (k in names(scripts)) {
    db <- file.path(dir, sprintf("build-%d.sqlite", r))
    out <- system2(rscript, c(shQuote(scripts[[k]]), shQuote(f), shQuote(db)), stdout = TRUE)
    v <- as.numeric(strsplit(trimws(tail(out, 1)), " +")[[1]])
    runs[[length(runs) + 1]] <- data.frame(contender = k, seconds = v[1], peak_mb = v[2])
    unlink(db)
  }
}
runs <- do.call(rbind, runs)
build <- aggregate(cbind(seconds, peak_mb) ~ contender, runs, median)
build <- build[match(names(contenders), build$contender), ]
base <- build$seconds[build$contender == "R way"]
build$vs_R_way <- build$seconds / base
build$peak_vs_file <- build$peak_mb / file_mb
cat(sprintf("Build (median of %d fresh processes)\n", reps))
print(format(build, digits = 3), row.names = FALSE)

# Lookups -------------------------------------------------------------------

ix <- .Call(morvane:::morvane_dmp_names, f, NULL)
lower_names <- tolower(name)
db <- file.path(dir, "lookup.sqlite")
con <- dbConnect(SQLite(), db)
dbWriteTable(con, "names", data.frame(tax_id = tax_id, name = name))
invisible(dbExecute(con, "CREATE INDEX names_name ON names (name COLLATE NOCASE)"))
join <- "SELECT q.i, n.tax_id FROM q JOIN names n ON n.name = q.name COLLATE NOCASE"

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

set.seed(42)
lookups <- list()
for (m in c(1e3, 1e5, 1e6)) {
  for (r in seq_len(reps)) {
    q <- random_case(sample(name, m, replace = TRUE))
    t_morvane <- system.time(hit <- .Call(morvane:::morvane_find_names, ix[[4]], ix[[3]], q))[["elapsed"]]
    lower_copy <- lower_names[seq_along(lower_names)]
    t_match <- system.time(pos <- match(tolower(q), lower_copy))[["elapsed"]]
    t_sqlite <- system.time({
      dbWriteTable(con, "q", data.frame(i = seq_along(q), name = q), temporary = TRUE,
        overwrite = TRUE)
      res <- dbGetQuery(con, join)
    })[["elapsed"]]
    stopifnot(!anyNA(hit[[1]]), !anyNA(pos), length(unique(res$i)) == m)
    plan <- dbGetQuery(con, paste("EXPLAIN QUERY PLAN", join))
    lookups[[length(lookups) + 1]] <- data.frame(queries = m, morvane = t_morvane,
      match = t_match, SQLite = t_sqlite)
  }
}
dbDisconnect(con)
lookups <- aggregate(cbind(morvane, match, SQLite) ~ queries, do.call(rbind, lookups), median)
lookups$morvane_vs_match <- lookups$morvane / lookups$match
lookups$morvane_vs_SQLite <- lookups$morvane / lookups$SQLite
cat(sprintf("\nLookups in seconds (median of %d)\n", reps))
print(format(lookups, digits = 3), row.names = FALSE)
cat("\nSQLite query plan:", paste(plan$detail, collapse = "; "), "\n")

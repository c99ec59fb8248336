# What does a taxdump store (save_taxdump(), open_taxdump()) cost, against
# reading the dump again with read_taxdump() or readRDS() of the object?
#
# The dump is the full-scale one of write_full_taxdump() (bench/names-dmp.R):
# 2.6 million nodes, 3.94 million names. Each contender runs in a fresh R
# process with the package attached (R's start-up and library(morvane) are
# not counted), alternating, five rounds, medians:
#   first answer   open the taxdump, taxon_id() of one name, then its
#                  taxon_lineage(names = TRUE): from the store, from the
#                  folder (read_taxdump()), from readRDS() of the object
#   bulk           find_taxa() of 1,000,000 names and taxon_lineage() of
#                  100,000 tax ids, the first calls on a store just opened
#                  and on a taxdump just read (the calls alone)
#   save           read_taxdump() of the folder, then save_taxdump() of it
#   worker         the first answer on a PSOCK worker (the worker's own time)
# Targets: first answer from the store <= 0.5 s and <= 0.2x read_taxdump();
# bulk <= 1.1x; save <= 1.0x read_taxdump(); worker <= 0.5 s.
# For comparison, ETE3's NCBITaxa reopens its SQLite database in 0.12 to
# 0.16 s (measured elsewhere; not run here).
#
# Run: Rscript bench/store.R   (MORVANE_BENCH_SMALL=1 for a quick run)

source(file.path(dirname(sub("^--file=", "", grep("^--file=", c(commandArgs(FALSE), "--file=bench/."),
  value = TRUE)[1])), "names-dmp.R"))
suppressPackageStartupMessages(library(morvane))

small <- bench_small()
dir <- tempfile("morvane-bench-store-")
dir.create(dir)
src <- file.path(dir, "src")
built <- write_full_taxdump(src)
store <- file.path(dir, "store")
rds <- file.path(dir, "taxdump.rds")
x <- read_taxdump(src)
saveRDS(x, rds)
save_taxdump(x, store)

# The queries: names of the dump (a tenth of them changed so that they find
# nothing) and tax ids of its nodes, drawn once for every contender.
set.seed(1)
all_names <- read_dmp(file.path(src, "names.dmp"), c("skip", "character"))[[1]]
m <- if (small) 20000L else 1000000L
q <- sample(all_names, m, replace = TRUE)
miss <- sample.int(m, m %/% 10L)
q[miss] <- paste0(q[miss], " x")
ids <- sample(taxon_descendants(x, 1L), if (small) 2000L else 100000L, replace = TRUE)
one <- taxon_names(x, ids[1])
queries <- file.path(dir, "queries.rds")
saveRDS(list(q = q, ids = ids, one = one), queries)
rm(x, all_names)
invisible(gc())

mb <- function(bytes) sprintf("%.0f MB", bytes / 1e6)
tables <- sum(file.size(list.files(src, full.names = TRUE)))
kept <- sum(file.size(list.files(store, full.names = TRUE)))
cat(sprintf("dump: %s nodes, %s names; tables %s, store %s (%.2fx), RDS %s\n",
  format(built$nodes, big.mark = ","), format(built$names, big.mark = ","), mb(tables),
  mb(kept), kept / tables, mb(file.size(rds))))

rscript <- file.path(R.home("bin"), "Rscript")
# Runs `code` in a fresh R process with the package attached; returns the
# named times (seconds) that the code prints as "name=value" lines.
# The queries are read only where `bulk`: a million strings alive make
# every collection slower.
run_child <- function(code, bulk = FALSE) {
  script <- file.path(dir, "contender.R")
  writeLines(c("suppressPackageStartupMessages(library(morvane))",
    "tick <- function(name, expr) cat(name, '=', system.time(expr, gcFirst = FALSE)[['elapsed']], '\\n', sep = '')",
    if (bulk) sprintf("Q <- readRDS('%s')", queries) else sprintf("Q <- list(one = '%s')", one),
    "invisible(gc())",
    code), script)
  out <- system2(rscript, shQuote(script), stdout = TRUE)
  kv <- regmatches(out, regexec("^([a-z_]+)=([0-9.e-]+)$", out))
  kv <- kv[lengths(kv) == 3L]
  stats::setNames(as.numeric(vapply(kv, `[`, "", 3L)), vapply(kv, `[`, "", 2L))
}

first_answer <- function(open) {
  sprintf("tick('t', {x <- %s; l <- taxon_lineage(x, taxon_id(x, Q$one), names = TRUE)})",
    open)
}
bulk <- function(open) {
  c(sprintf("x <- %s", open),
    "tick('find', f <- find_taxa(x, Q$q))",
    "tick('lineage', l <- taxon_lineage(x, Q$ids))")
}

worker_first <- function() {
  cl <- parallel::makePSOCKcluster(1L)
  on.exit(parallel::stopCluster(cl))
  parallel::clusterCall(cl, function(lib) {
    .libPaths(lib)
    suppressPackageStartupMessages(library(morvane))
    invisible(gc())
  }, .libPaths())
  parallel::clusterCall(cl, function(path, one) {
    system.time({
      td <- open_taxdump(path)
      l <- taxon_lineage(td, taxon_id(td, one), names = TRUE)
    }, gcFirst = FALSE)[["elapsed"]]
  }, store, one)[[1]]
}

contenders <- list(
  store_first = function() run_child(first_answer(sprintf("open_taxdump('%s')", store)))[["t"]],
  folder_first = function() run_child(first_answer(sprintf("read_taxdump('%s')", src)))[["t"]],
  rds_first = function() run_child(first_answer(sprintf("readRDS('%s')", rds)))[["t"]],
  store_bulk = function() run_child(bulk(sprintf("open_taxdump('%s')", store)), TRUE),
  folder_bulk = function() run_child(bulk(sprintf("read_taxdump('%s')", src)), TRUE),
  save = function() {
    out <- file.path(dir, "store-again")
    t <- run_child(c(sprintf("tick('read', x <- read_taxdump('%s'))", src),
      sprintf("tick('save', save_taxdump(x, '%s', overwrite = TRUE))", out)))
    unlink(out, recursive = TRUE)
    t
  },
  worker_first = function() worker_first()
)

rounds <- if (small) 2L else 5L
times <- list()
for (r in seq_len(rounds)) {
  for (k in names(contenders)) times[[k]] <- rbind(times[[k]], contenders[[k]]())
}
med <- lapply(times, function(m) apply(m, 2, stats::median))
cat("\nFresh process each, median of", rounds, "rounds (seconds):\n")
row <- function(name, t, base = NA, what = "") {
  cat(sprintf("  %-44s %7.3f%s\n", name, t,
    if (is.na(base)) "" else sprintf("  %5.2fx %s", t / base, what)))
}
folder <- med$folder_first[[1]]
row("first answer, open_taxdump()", med$store_first[[1]], folder, "read_taxdump()")
row("first answer, read_taxdump(folder)", folder)
row("first answer, readRDS()", med$rds_first[[1]], folder, "read_taxdump()")
row("first answer on a PSOCK worker, open_taxdump()", med$worker_first[[1]], folder,
  "read_taxdump()")
row("ETE3 NCBITaxa reopening its database (quoted)", 0.14)
sb <- med$store_bulk
fb <- med$folder_bulk
row("find_taxa(1e6) after open_taxdump()", sb[["find"]], fb[["find"]], "after read_taxdump()")
row("find_taxa(1e6) after read_taxdump()", fb[["find"]])
row("taxon_lineage(1e5) after open_taxdump()", sb[["lineage"]], fb[["lineage"]],
  "after read_taxdump()")
row("taxon_lineage(1e5) after read_taxdump()", fb[["lineage"]])
row("both after open_taxdump()", sb[["find"]] + sb[["lineage"]], fb[["find"]] + fb[["lineage"]],
  "after read_taxdump()")
row("save_taxdump()", med$save[["save"]], med$save[["read"]], "read_taxdump() in that process")
row("read_taxdump(folder) before it", med$save[["read"]])
cat(sprintf("\nTargets: first answer %.3f s (<= 0.5) and %.2fx read_taxdump() (<= 0.2); ",
  med$store_first[[1]], med$store_first[[1]] / folder))
cat(sprintf("bulk %.2fx (<= 1.1); save %.2fx (<= 1.0); worker %.3f s (<= 0.5)\n",
  (sb[["find"]] + sb[["lineage"]]) / (fb[["find"]] + fb[["lineage"]]),
  med$save[["save"]] / med$save[["read"]], med$worker_first[[1]]))
unlink(dir, recursive = TRUE)

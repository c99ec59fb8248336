# Is the first call of find_taxa() as fast as the routines under it?
#
# In a fresh R process, find_taxa() of 1,000,000 names (drawn from the
# full-scale names.dmp of names-dmp.R, a tenth changed to find nothing; tens
# of millions of result rows, as names such as "environmental samples" match
# thousands of taxa) against the first calls of its two routines in another
# fresh process: the lookup (native_find_names()) and the strings of the
# result (native_block_strings()), with the R work between them untimed. The
# name index comes from a store, loaded before the timing, and so do the
# queries. Also find_taxa()'s second call, and the collector's time in each.
# Five rounds, alternating, medians. Target: first call <= 1.2x routines.
#
# Run: Rscript bench/first-calls.R   (MORVANE_BENCH_SMALL=1 for a quick run)

source(file.path(dirname(sub("^--file=", "", grep("^--file=", c(commandArgs(FALSE), "--file=bench/."),
  value = TRUE)[1])), "names-dmp.R"))
suppressPackageStartupMessages(library(morvane))

small <- bench_small()
dir <- tempfile("morvane-bench-first-")
dir.create(dir)
src <- file.path(dir, "src")
write_full_taxdump(src)
store <- file.path(dir, "store")
save_taxdump(read_taxdump(src), store)
set.seed(1)
all_names <- read_dmp(file.path(src, "names.dmp"), c("skip", "character"))[[1]]
m <- if (small) 20000L else 1000000L
q <- sample(all_names, m, replace = TRUE)
miss <- sample.int(m, m %/% 10L)
q[miss] <- paste0(q[miss], " x")
queries <- file.path(dir, "q.rds")
saveRDS(q, queries)
rm(all_names, q)

rscript <- file.path(R.home("bin"), "Rscript")
run_child <- function(code) {
  script <- file.path(dir, "contender.R")
  writeLines(c("suppressPackageStartupMessages(library(morvane))",
    sprintf("x <- open_taxdump('%s'); invisible(taxon_id(x, 'a'))", store),
    "e <- morvane:::index_open(x)",
    sprintf("q <- readRDS('%s')", queries),
    "invisible(gc())",
    "tick <- function(name, expr) {",
    "  g <- gc.time()[[1]]",
    "  t <- system.time(expr, gcFirst = FALSE)[['elapsed']]",
    "  cat(name, '=', t, '\\n', name, '_gc=', gc.time()[[1]] - g, '\\n', sep = '')",
    "}", code), script)
  out <- system2(rscript, shQuote(script), stdout = TRUE)
  kv <- regmatches(out, regexec("^([a-z_]+)=([0-9.e-]+)$", out))
  kv <- kv[lengths(kv) == 3L]
  stats::setNames(as.numeric(vapply(kv, `[`, "", 3L)), vapply(kv, `[`, "", 2L))
}

contenders <- list(
  find_taxa = function() run_child(c("tick('first', f <- find_taxa(x, q))", "rm(f)",
    "tick('second', f <- find_taxa(x, q))", "cat('rows=', nrow(f), '\\n', sep = '')")),
  routines = function() run_child(c(
    "tick('find', found <- morvane:::native_find_names(e$pool, e$offset, q))",
    # The rows of the result, as find_taxa() makes them (untimed).
    "n <- length(e$offset) + length(e$na_offset)",
    "count <- found[[2]] - found[[1]] + 1L",
    "from <- found[[1]]",
    "from[is.na(from)] <- n + 1L",
    "count[is.na(count)] <- 1L",
    "offs <- c(e$offset, e$na_offset, NA_integer_)[sequence(count, from = from)]",
    "rm(found, count, from)",
    "invisible(gc())",
    "tick('strings', s <- morvane:::native_block_strings(e$pool, offs))"))
)

rounds <- if (small) 2L else 5L
times <- list()
for (r in seq_len(rounds)) {
  for (k in names(contenders)) times[[k]] <- rbind(times[[k]], contenders[[k]]())
}
med <- lapply(times, function(x) apply(x, 2, stats::median))
f <- med$find_taxa
r <- med$routines
base <- r[["find"]] + r[["strings"]]
cat(sprintf("\n%s queries, %s result rows; fresh process each, median of %d rounds (seconds):\n",
  format(m, big.mark = ","), format(f[["rows"]], big.mark = ","), rounds))
cat(sprintf("  %-36s %7.3f  (collector %.3f)  %.2fx routines\n", "find_taxa(), first call",
  f[["first"]], f[["first_gc"]], f[["first"]] / base))
cat(sprintf("  %-36s %7.3f  (collector %.3f)  %.2fx routines\n", "find_taxa(), second call",
  f[["second"]], f[["second_gc"]], f[["second"]] / base))
cat(sprintf("  %-36s %7.3f  (collector %.3f)\n", "routines, first calls", base,
  r[["find_gc"]] + r[["strings_gc"]]))
cat(sprintf("  %-36s %7.3f\n  %-36s %7.3f\n", "  native_find_names()", r[["find"]],
  "  native_block_strings()", r[["strings"]]))
cat(sprintf("\nfind_taxa() first call / routines: %.2fx (target <= 1.2)\n", f[["first"]] / base))
unlink(dir, recursive = TRUE)

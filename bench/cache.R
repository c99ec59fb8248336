# What does the cache (taxdump_download(), taxdump()) add to what a user
# would otherwise write: download.file() and tools::md5sum() for a download
# kept only once checked, open_taxdump() of the store for the first answer,
# read_taxdump() and save_taxdump() for making the store?
#
# The dump is the full-scale one of write_full_taxdump() (bench/lib/build.R):
# 2.6 million nodes, 3.94 million names, packed as taxdump.tar.gz with its
# .md5 beside it and served from a file:// URL. Each contender runs in a
# fresh R process with the package attached (R's start-up and
# library(morvane) are not counted), alternating; medians, and the median
# of each round's ratio for the pairs:
#   download   taxdump_download() into an empty cache folder, against
#              download.file() of the archive and its .md5 and the sum
#              compared (what a user writes), and file.copy() (the floor)
#   first      taxdump() of a cache that holds the store, then taxon_id()
#              of one name and its taxon_lineage(as_names = TRUE), against the
#              same from open_taxdump() of that store (the floor)
#   make       taxdump() of a cache that holds the archive only (the store
#              made, then opened), against read_taxdump() and save_taxdump()
#              of the archive
# Targets: download <= 1.1x the user's code; first <= 1.05x open_taxdump();
# make <= 1.1x.
#
# Run: Rscript bench/cache.R   (MORVANE_BENCH_SMALL=1 for a quick run)

# The shared bench code, in bench/lib/ beside this script.
source(file.path(dirname(sub("^--file=", "", grep("^--file=", c(commandArgs(FALSE), "--file=bench/."), value = TRUE)[1])), "lib", "common.R"), chdir = TRUE)
suppressPackageStartupMessages(library(morvane))

small <- bench_small()
d <- bench_taxdump_dir("cache")
dir <- d$dir
src <- d$src
built <- d$built

# The archive as NCBI serves it: taxdump.tar.gz and its .md5.
served <- file.path(dir, "served")
dir.create(served)
archive <- file.path(served, "taxdump.tar.gz")
members <- intersect(c("nodes.dmp", "names.dmp", "merged.dmp", "delnodes.dmp"), list.files(src))
old <- setwd(src)
utils::tar(archive, members, compression = "gzip",
  tar = if (nzchar(Sys.which("tar"))) Sys.which("tar") else "internal")
setwd(old)
writeLines(paste0(tools::md5sum(archive), "  taxdump.tar.gz"), paste0(archive, ".md5"))
url <- paste0("file://", normalizePath(archive))

# A cache that holds the store, and one name to ask for.
warm <- file.path(dir, "warm")
invisible(taxdump_download(warm, url = url))
x <- suppressMessages(taxdump(dir = warm))
store <- list.files(warm, "\\.store$", full.names = TRUE)
one <- taxon_names(x, sample(taxon_descendants(x, 1L), 1L))
rm(x)
invisible(gc())
cat(sprintf("dump: %s nodes, %s names; archive %.0f MB\n",
  format(built$nodes, big.mark = ","), format(built$names, big.mark = ","),
  file.size(archive) / 1e6))

settled <- function(a) {
  invisible(gc())
  a
}
fresh <- function(f, args) bench_fresh(f, args, setup = settled, gc_first = FALSE, dir = dir)
empty <- function(name) {
  p <- file.path(dir, name)
  unlink(p, recursive = TRUE)
  dir.create(p)
  p
}

first_answer <- function(a) {
  x <- a$open(a$path)
  taxon_lineage(x, taxon_id(x, a$one), as_names = TRUE)
}

contenders <- list(
  download_cache = function() {
    fresh(function(a) taxdump_download(a$out, url = a$url),
      list(out = empty("out"), url = url))[["seconds"]]
  },
  download_user = function() {
    fresh(function(a) {
      f <- file.path(a$out, "taxdump.tar.gz")
      utils::download.file(paste0(a$url, ".md5"), paste0(f, ".md5"), quiet = TRUE, mode = "wb")
      utils::download.file(a$url, f, quiet = TRUE, mode = "wb")
      sum <- sub(" .*", "", readLines(paste0(f, ".md5")))
      stopifnot(identical(unname(tools::md5sum(f)), sum))
    }, list(out = empty("out"), url = url))[["seconds"]]
  },
  download_copy = function() {
    fresh(function(a) file.copy(a$archive, a$out), list(out = empty("out"),
      archive = archive))[["seconds"]]
  },
  first_cache = function() {
    fresh(first_answer, list(open = function(p) morvane::taxdump(dir = p), path = warm,
      one = one))[["seconds"]]
  },
  first_store = function() {
    fresh(first_answer, list(open = morvane::open_taxdump, path = store, one = one))[["seconds"]]
  },
  make_cache = function() {
    cold <- empty("cold")
    file.copy(list.files(warm, "\\.(tar\\.gz|md5|release)$", full.names = TRUE), cold)
    fresh(function(a) suppressMessages(morvane::taxdump(dir = a$cold)),
      list(cold = cold))[["seconds"]]
  },
  make_user = function() {
    out <- file.path(empty("made"), "store")
    fresh(function(a) morvane::save_taxdump(morvane::read_taxdump(a$archive), a$out),
      list(archive = archive, out = out))[["seconds"]]
  }
)

rounds <- if (small) 2L else 5L
times <- list()
for (r in seq_len(rounds)) {
  for (k in names(contenders)) times[[k]] <- c(times[[k]], contenders[[k]]())
}
med <- vapply(times, stats::median, 0)
ratio <- function(a, b) stats::median(times[[a]] / times[[b]])
cat("\nFresh process each, median of", rounds, "rounds (seconds; ratios: median of each",
  "round's ratio):\n")
row <- function(name, k, base = NULL, what = "") {
  cat(sprintf("  %-46s %7.3f%s\n", name, med[[k]],
    if (is.null(base)) "" else sprintf("  %5.2fx %s", ratio(k, base), what)))
}
row("taxdump_download()", "download_cache", "download_user", "download.file() + md5sum()")
row("download.file() + md5sum()", "download_user")
row("file.copy() of the archive", "download_copy", "download_user",
  "download.file() + md5sum()")
row("first answer, taxdump()", "first_cache", "first_store", "open_taxdump()")
row("first answer, open_taxdump()", "first_store")
row("taxdump() making the store", "make_cache", "make_user",
  "read_taxdump() + save_taxdump()")
row("read_taxdump() + save_taxdump()", "make_user")
cat(sprintf(paste0("\nTargets: download %.2fx (<= 1.1); first %.2fx (<= 1.05); ",
  "make %.2fx (<= 1.1)\n"), ratio("download_cache", "download_user"),
  ratio("first_cache", "first_store"), ratio("make_cache", "make_user")))
unlink(dir, recursive = TRUE)

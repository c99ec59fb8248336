# What does reading a whole taxdump from its archive cost, against what users
# would otherwise do: unpack it with the system's tar, then read nodes.dmp
# with read_taxonomy() and names.dmp with name_index()?
#
# The dump is the full-scale one of write_full_taxdump() (bench/lib/build.R):
# nodes.dmp of 2.6 million nodes, names.dmp of about 4 million lines,
# merged.dmp and delnodes.dmp; packed as taxdump.tar.gz by the system's tar
# and gzip, as NCBI ships it (its tables in name order, so names.dmp before
# nodes.dmp). Contenders, each timed inside a fresh R process
# (the first reader of a file pays for R's string cache), alternating, six
# rounds, medians:
#   read_taxdump(tar.gz)     the whole call, archive to object
#   tar -xzf + reads         `tar -xzf` into a fresh folder, timed as a
#                            process, plus read_taxonomy() and name_index() of
#                            the extracted files in one fresh R process
#   read_taxdump(folder)     the same object from the unpacked folder
#   gzip -dc > /dev/null     decompression alone, the floor of any unpacking
#   read_taxdump(tar.gz), TAR=internal
#                            R's own tar reader, the path of every tar but
#                            GNU tar's (macOS's among them)
#   read_taxdump(.zip)       the same tables as a zip archive (where the zip
#                            program is there to make it)
#   ..., before              with MORVANE_BENCH_BEFORE set to a library that
#                            holds another build of morvane (say, the
#                            version before a change): the three calls of
#                            read_taxdump() above with it, in the same
#                            rounds, and the ratio of each pair
# Target: read_taxdump(tar.gz) <= 1.3x tar -xzf + reads.
#
# Run: Rscript bench/taxdump.R   (MORVANE_BENCH_SMALL=1 for a quick run)

# The shared bench code, in bench/lib/ beside this script.
source(file.path(dirname(sub("^--file=", "", grep("^--file=", c(commandArgs(FALSE), "--file=bench/."), value = TRUE)[1])), "lib", "common.R"), chdir = TRUE)
suppressPackageStartupMessages(library(morvane))

small <- bench_small()
dir <- tempfile("morvane-bench-taxdump-")
dir.create(dir)
src <- file.path(dir, "src")
dir.create(src)
built <- write_full_taxdump(src)
members <- c("delnodes.dmp", "merged.dmp", "names.dmp", "nodes.dmp")
tgz <- file.path(dir, "taxdump.tar.gz")
stopifnot(system2("tar", c("-czf", shQuote(tgz), "-C", shQuote(src), members)) == 0L)
mb <- function(f) sprintf("%.0f MB", sum(file.size(f)) / 1e6)
cat(sprintf("dump: %s lines in nodes.dmp, %s in names.dmp; %s unpacked, %s as tar.gz\n",
  format(built$nodes, big.mark = ","), format(built$names, big.mark = ","),
  mb(file.path(src, members)), mb(tgz)))

elapsed <- function(cmd) bench_time(function() stopifnot(system(cmd) == 0L))[["seconds"]]

unpacked <- file.path(dir, "unpacked")
contenders <- list(
  read_taxdump_tgz = function() {
    bench_fresh(function(a) read_taxdump(a$path), list(path = tgz), dir = dir)[["seconds"]]
  },
  tar_plus_reads = function() {
    unlink(unpacked, recursive = TRUE)
    dir.create(unpacked)
    t_tar <- elapsed(sprintf("tar -xzf %s -C %s", shQuote(tgz), shQuote(unpacked)))
    t <- bench_fresh(list(
      taxonomy = function(a) read_taxonomy(file.path(a$dir, "nodes.dmp")),
      names = function(a) name_index(file.path(a$dir, "names.dmp"))),
      list(dir = unpacked), dir = dir)[, "seconds"]
    unlink(unpacked, recursive = TRUE)
    c(total = t_tar + t[["taxonomy"]] + t[["names"]], tar = t_tar, t)
  },
  read_taxdump_folder = function() {
    bench_fresh(function(a) read_taxdump(a$path), list(path = src), dir = dir)[["seconds"]]
  },
  gzip_alone = function() elapsed(sprintf("gzip -dc %s > /dev/null", shQuote(tgz))),
  read_taxdump_internal = function() {
    tar_was <- Sys.getenv("TAR", NA)
    Sys.setenv(TAR = "internal")
    on.exit(if (is.na(tar_was)) Sys.unsetenv("TAR") else Sys.setenv(TAR = tar_was))
    bench_fresh(function(a) read_taxdump(a$path), list(path = tgz), dir = dir)[["seconds"]]
  }
)
zip <- file.path(dir, "taxdump.zip")
if (nzchar(Sys.which("zip"))) {
  stopifnot(system2("zip", c("-q", "-j", shQuote(zip), shQuote(file.path(src, members)))) == 0L)
  contenders$read_taxdump_zip <- function() {
    bench_fresh(function(a) read_taxdump(a$path), list(path = zip), dir = dir)[["seconds"]]
  }
}
# The same calls with the library of MORVANE_BENCH_BEFORE, in the same rounds.
before <- Sys.getenv("MORVANE_BENCH_BEFORE")
compared <- intersect(c("read_taxdump_tgz", "read_taxdump_internal", "read_taxdump_zip"),
  names(contenders))
contenders <- bench_before(contenders, compared, before)

rounds <- if (small) 2L else 6L
times <- bench_rounds(contenders, rounds, rbind)
med <- lapply(times, function(m) apply(m, 2, stats::median))
base <- med$tar_plus_reads[["total"]]
cat("\nFresh process each, median of", rounds, "rounds:\n")
line <- function(name, t) {
  cat(sprintf("  %-28s %7.3f s  %5.2fx tar -xzf + reads\n", name, t, t / base))
}
line("read_taxdump(tar.gz)", med$read_taxdump_tgz[[1]])
line("tar -xzf + reads", base)
line("  of which tar -xzf", med$tar_plus_reads[["tar"]])
line("  of which read_taxonomy()", med$tar_plus_reads[["taxonomy"]])
line("  of which name_index()", med$tar_plus_reads[["names"]])
line("read_taxdump(folder)", med$read_taxdump_folder[[1]])
line("gzip -dc > /dev/null", med$gzip_alone[[1]])
line("read_taxdump(tar.gz), TAR=internal", med$read_taxdump_internal[[1]])
if (!is.null(med$read_taxdump_zip)) line("read_taxdump(.zip)", med$read_taxdump_zip[[1]])
if (nzchar(before)) {
  cat("\nNow against the library of MORVANE_BENCH_BEFORE, the same rounds (median of",
    "each round's ratio):\n")
  for (k in compared) {
    ratio <- times[[k]][, 1L] / times[[paste0(k, "_before")]][, 1L]
    cat(sprintf("  %-28s now %7.3f s, before %7.3f s: %5.2fx\n", k, med[[k]][[1L]],
      med[[paste0(k, "_before")]][[1L]], stats::median(ratio)))
  }
}
cat(sprintf("\nread_taxdump(tar.gz) / (tar -xzf + reads): %.2fx (target <= 1.3)\n",
  med$read_taxdump_tgz[[1]] / base))
unlink(dir, recursive = TRUE)

# What do lineages as text cost, in memory and as a file, against the
# lineages as vectors, against reading the dump, and against what users
# write today?
#
# On the full-scale taxdump of write_full_taxdump() (bench/lib/build.R),
# saved as a store, with 1,000,000 random tax ids drawn from the nodes
# (with repeats), 2% of them merged, 1% deleted and 1% unknown:
#   in process (the store open, each call once before the rounds):
#     text      taxon_lineage_text() of the ids (names, ";")
#     ints      taxon_lineage() of the same ids, as integers.
#               Target text <= 2.5x ints.
#     make      the floor: the same strings made by the pool reader from
#               their bytes, ready one after the other
#     stringi   taxon_lineage() of names, then stringi::stri_join_list()
#     paste     taxon_lineage() of names, then vapply(paste) (first round
#               only: it takes half a minute)
#   in a fresh process each:
#     job       open_taxdump(), scan() of the ids from a file, and
#               write_lineages() of them to a TSV (tax id, lineage of
#               names, of tax ids, name, rank)
#     read      read_taxdump() of the dump folder. Target job <= 3x read.
#     users     the same job as users write it today: taxon_lineage() of
#               names and of tax ids, stringi::stri_join_list() of each,
#               taxon_names(), taxon_rank(), data.table::fwrite()
#     before    with MORVANE_BENCH_BEFORE set to a library that holds
#               another build of morvane (the code before a change), the
#               job with that build, alternating with the others
#   memory, in a fresh process, the first call of each: the peak of
#   resident memory above where it was, against the size of the result
#   (the strings, or the file's bytes for write_lineages()); for
#   write_lineages(), whose forked children write the chunks, the peak of
#   the memory of the process and its children together (the sum of their
#   proportional set sizes, sampled every 10 ms by another process).
# Contenders alternate in one process, five rounds (one in small mode),
# medians of the times and of each round's ratio. Every answer is checked
# against the stringi one, and the file against the in-memory texts.
#
# Run: Rscript bench/lineage_text.R   (MORVANE_BENCH_SMALL=1 for a quick run)

# The shared bench code, in bench/lib/ beside this script.
source(file.path(dirname(sub("^--file=", "", grep("^--file=", c(commandArgs(FALSE), "--file=bench/."), value = TRUE)[1])), "lib", "common.R"), chdir = TRUE)
suppressPackageStartupMessages(library(morvane))
for (p in c("stringi", "data.table")) {
  if (!requireNamespace(p, quietly = TRUE)) stop("this benchmark needs the package ", p)
}

small <- bench_small()
num <- function(n) format(n, big.mark = ",", scientific = FALSE)
mb <- function(b) sprintf("%.0f MB", b / 2^20)
dir <- tempfile("morvane-bench-text-")
dir.create(dir)
dump <- file.path(dir, "dump")
built <- write_full_taxdump(dump)
store <- file.path(dir, "store")
y <- read_taxdump(dump)
save_taxdump(y, store)
node_ids <- y$taxonomy$tax_id
rm(y)
x <- open_taxdump(store)
cat(sprintf("taxdump: %s nodes, %s names\n", num(built$nodes), num(built$names)))

set.seed(31)
n <- if (small) 20000L else 1000000L
ids <- sample(node_ids, n, TRUE)
kinds <- sample.int(100L, n, TRUE)
merged <- which(kinds <= 2L)
ids[merged] <- sample(x$merged$old_tax_id, length(merged), TRUE)
deleted <- which(kinds == 3L)
ids[deleted] <- sample(x$deleted, length(deleted), TRUE)
unknown <- which(kinds == 4L)
ids[unknown] <- max(node_ids) + sample.int(1e6, length(unknown))
ids_file <- file.path(dir, "ids.txt")
writeLines(as.character(ids), ids_file)
cat(sprintf("%s tax ids: %s merged, %s deleted, %s unknown\n", num(n), num(length(merged)),
  num(length(deleted)), num(length(unknown))))

quiet <- function(expr) suppressWarnings(expr)
# taxon_lineage()'s third argument is its switch for names, whatever its name.
tasks <- list(
  text = function() quiet(taxon_lineage_text(x, ids)),
  ints = function() quiet(taxon_lineage(x, ids, as_names = FALSE)),
  stringi = function() quiet(stringi::stri_join_list(taxon_lineage(x, ids, TRUE), ";")),
  paste = function() {
    quiet(vapply(taxon_lineage(x, ids, TRUE), paste, "", collapse = ";"))
  })
# The first call of each builds the tables that it keeps with the taxdump;
# the answers are checked meanwhile.
text <- tasks$text()
want <- tasks$stringi()
if (!identical(text, want)) stop("taxon_lineage_text() differs from the stringi answer")
invisible(tasks$ints())
text_bytes <- sum(nchar(text, "bytes"), na.rm = TRUE)
# The floor: the very strings made from their bytes, ready one after the
# other, by the pool reader alone (one mkChar() each).
ready <- writeBin(text[!is.na(text)], raw())
ready_at <- c(0L, cumsum(nchar(text[!is.na(text)], "bytes") + 1L))[seq_len(sum(!is.na(text)))]
tasks$make <- function() morvane:::native_block_strings(ready, ready_at)
rm(text, want)

rounds <- if (small) 1L else 5L
times <- matrix(NA_real_, rounds, length(tasks), dimnames = list(NULL, names(tasks)))
for (r in seq_len(rounds)) {
  for (k in names(tasks)) {
    if (k == "paste" && r > 1L) next
    times[r, k] <- bench_time(tasks[[k]])[["seconds"]]
  }
}
med <- apply(times, 2, stats::median, na.rm = TRUE)
# Each ratio is taken within a round, then the median.
paired <- function(a, b) stats::median(times[, a] / times[, b], na.rm = TRUE)
cat(sprintf("In process, %s tax ids, medians of %d round%s (lineage text: %s):\n", num(n),
  rounds, if (rounds > 1L) "s" else "", mb(text_bytes)))
cat(sprintf("  %-56s %7.3f s\n", "taxon_lineage() of tax ids (integers)", med[["ints"]]))
cat(sprintf("  %-56s %7.3f s   %.2fx ints (target <= 2.5x)\n", "taxon_lineage_text()",
  med[["text"]], paired("text", "ints")))
cat(sprintf("  %-56s %7.3f s   %.2fx ints\n",
  "floor: the strings made from their ready bytes alone", med[["make"]],
  paired("make", "ints")))
cat(sprintf("  %-56s %7.3f s   text %.2fx of it\n",
  "taxon_lineage(names) + stringi::stri_join_list()", med[["stringi"]],
  paired("text", "stringi")))
cat(sprintf("  %-56s %7.3f s   text %.2fx of it (first round)\n",
  "taxon_lineage(names) + vapply(paste)", med[["paste"]], paired("text", "paste")))

# --- The whole job, each in a fresh process ----------------------------------
out <- file.path(dir, "lineages.tsv")
theirs <- file.path(dir, "theirs.tsv")
jobs <- list(
  job = function(a) {
    x <- open_taxdump(a$store)
    ids <- scan(a$ids_file, integer(), quiet = TRUE)
    suppressWarnings(write_lineages(x, ids, a$out))
  },
  read = function(a) read_taxdump(a$dump),
  users = function(a) {
    x <- open_taxdump(a$store)
    ids <- scan(a$ids_file, integer(), quiet = TRUE)
    suppressWarnings({
      lineage <- stringi::stri_join_list(taxon_lineage(x, ids, TRUE), ";")
      lineage_ids <- stringi::stri_join_list(lapply(taxon_lineage(x, ids, as_names = FALSE), as.character), ";")
      name <- taxon_names(x, ids)
      rank <- taxon_rank(x, ids)
    })
    data.table::fwrite(data.frame(tax_id = ids, lineage = lineage,
      lineage_tax_ids = lineage_ids, name = name, rank = rank), a$theirs, sep = "\t",
      quote = FALSE)
  })
before <- Sys.getenv("MORVANE_BENCH_BEFORE")
if (nzchar(before)) {
  jobs$before <- function(a) {
    x <- open_taxdump(a$store)
    ids <- scan(a$ids_file, integer(), quiet = TRUE)
    suppressWarnings(write_lineages(x, ids, a$out_before))
  }
}
# The job with the build in `lib` (the child process takes R_LIBS with it).
with_lib <- function(lib, expr) {
  libs <- Sys.getenv("R_LIBS")
  Sys.setenv(R_LIBS = lib)
  on.exit(Sys.setenv(R_LIBS = libs))
  expr
}
out_before <- file.path(dir, "before.tsv")
args <- list(store = store, dump = dump, ids_file = ids_file, out = out, theirs = theirs,
  out_before = out_before)
whole <- matrix(NA_real_, rounds, length(jobs), dimnames = list(NULL, names(jobs)))
for (r in seq_len(rounds)) {
  for (k in names(jobs)) {
    if (k == "users" && r > 2L) next
    run <- function() bench_fresh(jobs[[k]], args, packages = c("morvane", "data.table"),
      dir = dir)[["seconds"]]
    whole[r, k] <- if (k == "before") with_lib(before, run()) else run()
  }
}
# The file holds the in-memory texts, line by line.
written <- data.table::fread(out, sep = "\t", quote = "", na.strings = "",
  colClasses = "character", encoding = "UTF-8")
text <- quiet(taxon_lineage_text(x, ids))
if (!identical(written$lineage, text)) stop("the file's lineages differ from the in-memory ones")
rm(written, text)
if (nzchar(before) && !identical(unname(tools::md5sum(out)), unname(tools::md5sum(out_before)))) {
  stop("the file differs from the one written by the build before")
}
wmed <- apply(whole, 2, stats::median, na.rm = TRUE)
wpaired <- function(a, b) stats::median(whole[, a] / whole[, b], na.rm = TRUE)
cat(sprintf("The whole job in a fresh process, medians of %d round%s (the TSV: %s):\n", rounds,
  if (rounds > 1L) "s" else "", mb(file.size(out))))
cat(sprintf("  %-56s %7.3f s\n", "read_taxdump() of the dump folder", wmed[["read"]]))
cat(sprintf("  %-56s %7.3f s   %.2fx read (target <= 3x)\n",
  "open_taxdump() + scan() + write_lineages()", wmed[["job"]], wpaired("job", "read")))
cat(sprintf("  %-56s %7.3f s   job %.2fx of it\n",
  "the same as users write it today (stringi, fwrite)", wmed[["users"]],
  wpaired("job", "users")))
if (nzchar(before)) {
  cat(sprintf("  %-56s %7.3f s   %.2fx read, job %.2fx of it (same MD5)\n",
    "the job with the build before", wmed[["before"]], wpaired("before", "read"),
    wpaired("job", "before")))
}

# --- Memory: the first call of each in a fresh process -----------------------
setup <- function(a) {
  x <- open_taxdump(a$store)
  ids <- scan(a$ids_file, integer(), quiet = TRUE)
  # The parts that every contender reads, read first.
  suppressWarnings(taxon_lineage(x, ids[1:10], TRUE))
  invisible(gc())
  list(x = x, ids = ids, out = a$out)
}
# The sampler of the memory of a process and its children: polls the sum of
# their proportional set sizes (shared pages shared out among the processes
# that map them, so that the sum is what the tree holds) until a file says
# stop, then writes the peak above its first sample, in MiB.
sampler <- '
a <- commandArgs(TRUE)
p <- ps::ps_handle(as.integer(a[1]))
pss <- function(h) tryCatch(ps::ps_memory_full_info(h)[["pss"]], error = function(e) 0)
tree <- function() {
  kids <- tryCatch(ps::ps_children(p, recursive = TRUE), error = function(e) list())
  sum(vapply(c(list(p), kids), pss, 0))
}
first <- peak <- tree()
file.create(a[3])
repeat {
  peak <- max(peak, tree())
  if (file.exists(a[2])) break
  Sys.sleep(0.01)
}
writeLines(format((peak - first) / 2^20), a[4])'
# write_lineages() with the sampler running: its peak goes to a$tree_peak.
file_sampled <- function(a) {
  f <- tempfile("sampler-", a$dir)
  files <- paste0(f, c(".stop", ".ready", ".peak"))
  p <- processx::process$new(file.path(R.home("bin"), "Rscript"),
    c("-e", a$sampler, Sys.getpid(), files))
  while (!file.exists(files[2]) && p$is_alive()) Sys.sleep(0.01)
  suppressWarnings(write_lineages(a$x, a$ids, a$out))
  file.create(files[1])
  # Not p$wait(): the reaper of the forked children may take the sampler's
  # exit status too.
  for (i in 1:3000) if (file.exists(files[3]) || !p$is_alive()) break else Sys.sleep(0.01)
  Sys.sleep(0.1)
  saveRDS(if (file.exists(files[3])) as.numeric(readLines(files[3])) else NA, a$tree_peak)
}
args$sampler <- sampler
args$dir <- dir
args$tree_peak <- file.path(dir, "tree_peak.rds")
memory <- list(
  text = function(a) suppressWarnings(taxon_lineage_text(a$x, a$ids)),
  stringi = function(a) {
    suppressWarnings(stringi::stri_join_list(taxon_lineage(a$x, a$ids, TRUE), ";"))
  },
  file = function(a) suppressWarnings(write_lineages(a$x, a$ids, a$out)),
  tree = function(a) a$sample(a))
args$file_sampled <- file_sampled
args$setup <- setup
mem <- lapply(names(memory), function(k) {
  if (k != "tree") return(bench_fresh(memory[[k]], args, setup = setup, dir = dir))
  bench_fresh(memory[[k]], args, setup = function(a) {
    s <- a$setup(a)
    c(s, a[c("file_sampled", "tree_peak", "sampler", "dir")], list(sample = a$file_sampled))
  }, packages = c("morvane", "processx", "ps"), dir = dir)
})
names(mem) <- names(memory)
tree_peak <- readRDS(args$tree_peak)
cat("Memory, the first call in a fresh process:\n")
cat(sprintf("  %-56s peak %s, result %s: %.2fx\n", "taxon_lineage_text()",
  mb(mem$text[["peak_mib"]] * 2^20), mb(mem$text[["kept_mib"]] * 2^20),
  mem$text[["peak_mib"]] / mem$text[["kept_mib"]]))
cat(sprintf("  %-56s peak %s, result %s: %.2fx\n", "taxon_lineage(names) + stri_join_list()",
  mb(mem$stringi[["peak_mib"]] * 2^20), mb(mem$stringi[["kept_mib"]] * 2^20),
  mem$stringi[["peak_mib"]] / mem$stringi[["kept_mib"]]))
cat(sprintf("  %-56s peak %s, file %s\n", "write_lineages(), chunks of 100,000 tax ids",
  mb(mem$file[["peak_mib"]] * 2^20), mb(file.size(out))))
cat(sprintf("  %-56s peak %s\n", "  the same, the process and its forked children together",
  mb(tree_peak * 2^20)))
unlink(dir, recursive = TRUE)

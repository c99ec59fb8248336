# Fuzzy lookups: find_taxa(index, q, max_distance = 2) on the full-scale
# names.dmp of write_full_taxdump() (bench/lib/build.R, about 3.94 M lines).
#
# Queries: 10,000 names drawn from the file, each with one or two random
# edits anywhere (insertion, deletion, substitution of a letter, transposition
# of two neighbours), and 1,000 names unchanged. Measured, in one process:
#   build     the trie's first-use build (the first fuzzy call less the
#             same call once built), against name_index() of the file, with
#             the memory that the table keeps and the peak of the build;
#             three rounds of a new index and its build (one in small mode),
#             the median of each round's ratio, since this machine's speed
#             drifts from one minute to the next
#   batch     the 11,000 queries once the table is built (median of as many
#             rounds), split into the walk of the trie of sorted names and
#             the names found by the hashes of their second parts (with
#             their distances)
#   recall    every intended name among the answers of its query
#   scan      on 20 edited queries, the answers equal to stringdist(method =
#             "osa") over all names, folded
#
# Run: Rscript bench/fuzzy.R   (MORVANE_BENCH_SMALL=1 for a quick run)

# The shared bench code, in bench/lib/ beside this script.
source(file.path(dirname(sub("^--file=", "", grep("^--file=", c(commandArgs(FALSE), "--file=bench/."), value = TRUE)[1])), "lib", "common.R"), chdir = TRUE)
suppressPackageStartupMessages(library(morvane))

small <- bench_small()
m_edit <- if (small) 500L else 10000L
m_same <- if (small) 50L else 1000L
dir <- tempfile("morvane-bench-fuzzy-")
dir.create(dir)
on.exit(unlink(dir, recursive = TRUE))
built <- write_full_taxdump(dir)
f <- file.path(dir, "names.dmp")
cat(sprintf("names.dmp: %s lines\n", format(built$names, big.mark = ",")))

rounds <- if (small) 1L else 3L
t_index <- bench_time(function() index <<- name_index(f))[["seconds"]]
env <- morvane:::index_open(index)
fold <- function(x) chartr("ABCDEFGHIJKLMNOPQRSTUVWXYZ", "abcdefghijklmnopqrstuvwxyz", x)

set.seed(20261221)
# Real names: drawn from the lines of the file; the file's trimmed fields are
# the pool's strings.
pick <- sample.int(length(env$offset), m_edit + m_same)
truth <- morvane:::native_block_strings(env$pool, env$offset[pick])
edit <- function(s, n) {
  for (e in seq_len(n)) {
    ch <- strsplit(s, "")[[1]]
    p <- sample.int(length(ch), 1L)
    op <- sample.int(4L, 1L)
    if (op == 1L) ch <- append(ch, sample(letters, 1L), p)
    else if (op == 2L && length(ch) > 1L) ch <- ch[-p]
    else if (op == 3L) ch[p] <- sample(letters, 1L)
    else if (p < length(ch)) ch[c(p, p + 1L)] <- ch[c(p + 1L, p)]
    s <- paste(ch, collapse = "")
  }
  s
}
# Two edits can make a string three edits away for the optimal string
# alignment distance (a transposition next to a deletion edits one place
# twice), and an edit at an end can leave a blank that lookups trim: such
# queries are drawn again, so that every intended name lies within two edits
# of what is looked up.
n_edits <- sample(1:2, m_edit, replace = TRUE)
q <- truth[seq_len(m_edit)]
redo <- seq_len(m_edit)
while (length(redo)) {
  q[redo] <- mapply(edit, truth[redo], n_edits[redo], USE.NAMES = FALSE)
  d <- stringdist::stringdist(fold(trimws(q[redo], whitespace = "[ \t]")), fold(truth[redo]),
    method = "osa")
  redo <- redo[d > n_edits[redo]]
}
q <- c(q, truth[m_edit + seq_len(m_same)])

# The build of the first round gives the memory figures: the peak is the
# process's own high-water mark, which later rounds do not pass.
probe <- q[1L]
build_once <- function() {
  first <- bench_time(function() find_taxa(index, probe, max_distance = 2))
  again <- bench_time(function() find_taxa(index, probe, max_distance = 2))[["seconds"]]
  c(first, build = first[["seconds"]] - again)
}
first <- build_once()
kept_mb <- first[["kept_mib"]]
peak_mb <- first[["peak_mib"]]
t_build <- first[["build"]]
for (r in seq_len(rounds - 1L)) {
  t_index <- c(t_index, bench_time(function() index <<- name_index(f))[["seconds"]])
  t_build <- c(t_build, build_once()[["build"]])
}
build_ratio <- stats::median(t_build / t_index)
env <- morvane:::index_open(index)

# The batch, its two searches timed apart over the same queries: the walk
# of the trie of sorted names, and the names found by their second parts
# (with their distances).
tb <- morvane:::fuzzy_table(env)
qm <- q[is.na(match(fold(q), fold(truth)))]  # the queries without an exact match
batches <- split(qm, ceiling(seq_along(qm) / 1000L))
# Each round times the batch and then its two searches, so that the shares
# are taken from one spell of the machine's speed; medians of the rounds.
searches <- function() {
  t <- c(walk = 0, ends = 0)
  n <- c(walk = 0, ends = 0)
  for (b in batches) {
    qc <- morvane:::query_chars(b)
    t[["walk"]] <- t[["walk"]] + bench_time(function() w <<- morvane:::fuzzy_walk(env, tb, qc, 2L),
      gc_first = FALSE)[["seconds"]]
    t[["ends"]] <- t[["ends"]] + bench_time(function() {
      en <<- morvane:::fuzzy_by_ends(env, tb, qc, fold(b), 2L)
    }, gc_first = FALSE)[["seconds"]]
    n <- n + c(length(w$at), length(en$at))
  }
  c(t, n = n)
}
timed <- vapply(seq_len(rounds), function(r) {
  c(batch = bench_time(function() res <<- find_taxa(index, q, max_distance = 2))[["seconds"]],
    searches())
}, numeric(5))
med <- apply(timed, 1, stats::median)
t_batch <- med[["batch"]]
t_walk <- med[["walk"]]
t_ends <- med[["ends"]]
n_walk <- timed["n.walk", 1L]
n_ends <- timed["n.ends", 1L]
rm(w, en)

# Recall: each query's answers hold its intended name, unless an edit made
# another stored name exactly, which then answers alone. Queries repeat (a
# name drawn twice, such as "environmental samples"), so answers are told
# by the query's text.
found <- paste(q, fold(truth), sep = "\r") %in% paste(res$query, fold(res$name), sep = "\r")
exact_other <- which(!found & q %in% res$query[res$distance %in% 0L])
intended <- setdiff(seq_along(q), exact_other)
recall <- mean(found[intended])
stopifnot(recall == 1)

# Against a scan of every name on 20 edited queries.
all_names <- fold(morvane:::native_block_strings(env$pool, c(env$offset, env$na_offset)))
all_ids <- c(env$tax_id, env$na_tax_id)
same <- vapply(sample.int(m_edit, 20L), function(i) {
  qq <- fold(trimws(q[i], whitespace = "[ \t]"))
  exact <- which(all_names == qq)
  if (length(exact)) {
    want <- paste(all_ids[exact], all_names[exact], 0L)
  } else {
    d <- stringdist::stringdist(qq, all_names, method = "osa")
    hit <- which(d <= 2)
    want <- paste(all_ids[hit], all_names[hit], d[hit])
  }
  r <- res[res$query == q[i] & !is.na(res$tax_id), ]
  identical(sort(want), sort(paste(r$tax_id, fold(r$name), r$distance)))
}, NA)
stopifnot(all(same))

cat(sprintf("\nname_index(): %s s\n", paste(sprintf("%.2f", t_index), collapse = ", ")))
cat(sprintf("trie build (first use): %s s; median ratio %.1fx name_index(); keeps %.0f MiB; resident memory peaked %.0f MiB above its level before\n",
  paste(sprintf("%.2f", t_build), collapse = ", "), build_ratio, kept_mb, peak_mb))
cat(sprintf("batch of %s queries (%s edited, %s unchanged): %.2f s, %.2f ms a query\n",
  format(length(q), big.mark = ","), format(m_edit, big.mark = ","), format(m_same, big.mark = ","),
  t_batch, 1000 * t_batch / length(q)))
cat(sprintf("  the walk of the trie (timed apart) %.2f s (%.0f%%), the names found by their second parts %.2f s (%.0f%%), the rest %.2f s\n",
  t_walk, 100 * t_walk / t_batch, t_ends, 100 * t_ends / t_batch, t_batch - t_walk - t_ends))
cat(sprintf("  per query without an exact match: %.1f names reached by the walk, %.1f found by their second parts (distances computed), %.1f answers\n",
  n_walk / length(qm), n_ends / length(qm), sum(res$distance > 0, na.rm = TRUE) / length(qm)))
cat(sprintf("edited queries that equal another stored name (answered by it alone): %d\n",
  length(exact_other)))
cat(sprintf("rows %s; recall %.3f; 20 queries equal to a scan of all %s names: %s\n",
  format(nrow(res), big.mark = ","), recall, format(length(all_names), big.mark = ","),
  if (all(same)) "yes" else "NO"))

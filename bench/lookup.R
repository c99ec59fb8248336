# What do the forms of a name lookup cost (a clade, cleaning, repeated fuzzy
# queries, all the names of a taxon) against what a user would write
# without them, and against the plain lookup beside them?
#
# On the full-scale taxdump of write_full_taxdump() (bench/lib/build.R),
# read once:
#   within   taxon_id(x, q, within = w) of 100,000 names drawn from the file,
#            each with its own clade (the taxon three levels below the root
#            above its first match, or the root's first child), against
#            taxon_id(x, q) (the floor), and against the same by hand:
#            find_taxa() rows, taxon_lineage() of their tax ids, the rows
#            whose lineage holds the clade kept, one tax id per name when
#            all its kept rows agree. The answers are checked equal.
#   clean    taxon_id(x, qd, clean = TRUE) of the same names written as
#            other tools do (a rank prefix and underscores, for names
#            without an underscore of their own; a no-break
#            space, a full stop or curly quotes; a strain's words after a
#            tenth of them), against taxon_id(x, clean_names(qd)), the
#            two-step a user would write without the shortening, and
#            against taxon_id(x, q) of the plain names (the floor).
#   repeat   find_taxa(x, r, max_distance = 2) of 100,000 queries, copies of
#            10 misspelt names, against the 10 alone (the floor), and
#            against the same by hand: the distinct ones looked up and
#            spread over their copies by match().
#   all      taxon_names(x, ids, all = TRUE) of 10,000 tax ids (after its
#            first call, which sorts the names by tax id and is reported
#            apart), against the rows of those ids in the names table read
#            by read_dmp() (the table already in memory: the floor a user
#            holding it would pay).
# Contenders alternate in one process, five rounds (one in small mode),
# medians of the times and of each round's ratios, after one call of each
# that builds the tables it keeps.
#
# Run: Rscript bench/lookup.R   (MORVANE_BENCH_SMALL=1 for a quick run)

# The shared bench code, in bench/lib/ beside this script.
source(file.path(dirname(sub("^--file=", "", grep("^--file=", c(commandArgs(FALSE), "--file=bench/."), value = TRUE)[1])), "lib", "common.R"), chdir = TRUE)
suppressPackageStartupMessages(library(morvane))

small <- bench_small()
num <- function(n) format(n, big.mark = ",", scientific = FALSE)
dir <- tempfile("morvane-bench-lookup-")
dir.create(dir)
built <- write_full_taxdump(dir)
x <- read_taxdump(dir)
tx <- x$taxonomy
cat(sprintf("taxdump: %s nodes, %s names\n", num(built$nodes), num(built$names)))
scale <- if (small) 0.05 else 1
set.seed(30)

# --- Names and their clades --------------------------------------------------
dmp <- read_dmp(file.path(dir, "names.dmp"), c("integer", "character", "skip", "character"),
  c("tax_id", "name", "class"))
n_q <- round(1e5 * scale)
q <- sample(dmp$name[dmp$class == "scientific name"], n_q, TRUE)
first_id <- suppressWarnings(find_taxa(x, q))
first_id <- first_id$tax_id[!duplicated(first_id$query)][match(q, unique(q))]
lineages <- taxon_lineage(x, first_id, as_names = FALSE)
root_kids <- tx$tax_id[tx$depth == 2L]
w <- vapply(lineages, function(l) if (length(l) >= 4L) l[[4L]] else root_kids[[1L]], 0L)
rm(lineages)

# The same by hand: every row, its lineage, the rows in the clade, and one
# tax id where the kept rows agree.
within_by_hand <- function() {
  f <- find_taxa(x, q)
  # Names repeat among the queries: the rows of each stand for the first
  # query of its text, whose answer its copies take.
  qi <- match(f$query, q)
  lin <- taxon_lineage(x, f$tax_id, as_names = FALSE)
  kept <- which(mapply(function(l, clade) clade %in% l, lin, w[qi]))
  one <- vapply(split(kept, qi[kept]), function(r) {
    v <- unique(f$tax_id[r])
    if (length(v) == 1L) return(v)
    s <- unique(f$tax_id[r][f$scientific[r]])
    if (length(s) == 1L) s else NA_integer_
  }, 0L)
  out <- rep.int(NA_integer_, length(q))
  out[as.integer(names(one))] <- one
  out[match(q, q)]
}

# --- Names as other tools write them ----------------------------------------
# Names that hold an underscore themselves are left out of the prefixed
# form: once their spaces are underscores too, nothing tells which were
# which.
decorate <- sample.int(4L, n_q, TRUE)
decorate[decorate == 1L & grepl("_", q, fixed = TRUE)] <- 2L
qd <- q
qd[decorate == 1L] <- paste0("s__", gsub(" ", "_", q[decorate == 1L], fixed = TRUE))
qd[decorate == 2L] <- paste0(q[decorate == 2L], "\u00a0")
qd[decorate == 3L] <- paste0(q[decorate == 3L], ".")
qd[decorate == 4L] <- paste0("\u201c", q[decorate == 4L], "\u201d")
strain <- sample.int(n_q, n_q %/% 10L)
qd[strain] <- paste(qd[strain], "str. ABC 12")

# --- Repeated misspelt queries ------------------------------------------------
typo <- vapply(sample(q, 10L), function(s) {
  ch <- strsplit(s, "")[[1]]
  p <- sample.int(length(ch), 1L)
  ch[p] <- if (ch[p] == "q") "z" else "q"
  paste(ch, collapse = "")
}, "", USE.NAMES = FALSE)
reps <- sample(typo, round(1e5 * scale), TRUE)
repeat_by_hand <- function() {
  u <- unique(reps)
  f <- find_taxa(x, u, max_distance = 2)
  rows <- split(seq_len(nrow(f)), factor(f$query, u))
  f[unlist(rows[match(reps, u)], use.names = FALSE), ]
}

# --- All the names of some taxa ------------------------------------------------
ids <- sample(tx$tax_id, round(1e4 * scale))
t_first_all <- bench_time(function() taxon_names(x, ids[1:10], all = TRUE))[["seconds"]]
all_by_hand <- function() {
  rows <- which(dmp$tax_id %in% ids)
  dmp[rows[order(match(dmp$tax_id[rows], ids))], ]
}

tasks <- list(
  within = function() suppressWarnings(taxon_id(x, q, within = w)),
  plain = function() suppressWarnings(taxon_id(x, q)),
  within_hand = function() suppressWarnings(within_by_hand()),
  clean = function() suppressWarnings(taxon_id(x, qd, clean = TRUE)),
  clean_two_step = function() suppressWarnings(taxon_id(x, clean_names(qd))),
  repeated = function() find_taxa(x, reps, max_distance = 2),
  distinct = function() find_taxa(x, typo, max_distance = 2),
  repeat_hand = function() repeat_by_hand(),
  all = function() taxon_names(x, ids, all = TRUE),
  all_hand = function() all_by_hand()
)
# The first call of each builds the tables that it keeps with the taxdump;
# the answers are checked on the way.
got <- lapply(tasks, function(f) f())
stopifnot(identical(got$within, got$within_hand))
stopifnot(identical(got$repeated$tax_id, got$repeat_hand$tax_id),
  identical(got$repeated$query, got$repeat_hand$query))
stopifnot(identical(got$all$name[!is.na(got$all$name)], got$all_hand$name))
lost <- sum(is.na(got$clean) & !is.na(got$plain))
rm(got)
rounds <- if (small) 1L else 5L
times <- matrix(NA_real_, rounds, length(tasks), dimnames = list(NULL, names(tasks)))
for (r in seq_len(rounds)) {
  for (k in names(tasks)) times[r, k] <- bench_time(tasks[[k]])[["seconds"]]
}
med <- apply(times, 2, stats::median)
paired <- function(a, b) stats::median(times[, a] / times[, b])
cat(sprintf("Medians of %d round%s:\n", rounds, if (rounds > 1L) "s" else ""))
row <- function(what, a, b = NULL, of = NULL) {
  cat(sprintf("  %-62s %7.3f s%s\n", what, med[[a]],
    if (is.null(b)) "" else sprintf("   %.2fx %s", paired(a, b), of)))
}
row(sprintf("taxon_id(within =), %s names, one clade each", num(n_q)), "within", "plain",
  "taxon_id() without a clade")
row("taxon_id() without a clade", "plain")
row("by hand: find_taxa(), taxon_lineage(), the rows in the clade", "within_hand", "within",
  "taxon_id(within =)")
row(sprintf("taxon_id(clean = TRUE), %s names as other tools write them", num(n_q)), "clean",
  "plain", "taxon_id() of the plain names")
row("taxon_id(clean_names()), without the shortening", "clean_two_step", "clean",
  "taxon_id(clean = TRUE)")
cat(sprintf("    names found by taxon_id(x, q) and not by clean = TRUE of their decorated forms: %d\n", lost))
row(sprintf("find_taxa(max_distance = 2), %s copies of 10 misspelt names", num(length(reps))),
  "repeated", "distinct", "the 10 alone")
row("the 10 alone", "distinct")
row("by hand: the distinct ones, spread over their copies", "repeat_hand", "repeated",
  "find_taxa() of the copies")
cat(sprintf("  taxon_names(all = TRUE): first call (sorts the names by tax id) %.3f s\n", t_first_all))
row(sprintf("taxon_names(all = TRUE), %s tax ids, later calls", num(length(ids))), "all",
  "all_hand", "the rows of the table read by read_dmp()")
row("the rows of those ids in the table read by read_dmp()", "all_hand")
unlink(dir, recursive = TRUE)

# What do lineage strings and majority votes cost, against the plainer calls
# that they stand beside?
#
# On the full-scale taxdump of write_full_taxdump() (bench/lib/build.R),
# read once:
#   resolve  taxon_resolve() of 1,000,000 lineage strings, 10,000 distinct,
#            made by taxon_lineage_string() of random taxa, every third one
#            rewritten as QIIME writes it ("k__ Bacteria; p__ ..."),
#            against taxon_id() of each string's deepest name.
#            Target <= 2x; every answer is checked.
#   string   taxon_lineage_string() of 100,000 tax ids against
#            taxon_ranks() of them. Target <= 1.5x. The floor beside it:
#            the rank table plus the writing of the very strings from two
#            ready parts each (all but the last field, and the last field),
#            one sprintf(); and below that the making of the very strings
#            from their bytes with nothing else to do, by the pool reader
#            (one mkChar() each).
#   vote     taxon_lca(fraction = 0.6) of 1,000,000 groups of 1 to 10 tax ids
#            against taxon_lca() of them. Target <= 2x.
#   evidence the same vote and LCA with evidence = TRUE (the data frame of
#            counts and shares per group) against each without it, and the
#            vote leaving out "uncultured" and "environmental samples"
#            (exclude =, matched in the names of the tax ids' lineages) with
#            its evidence, against the plain vote; every group's tax ids
#            hold a few deleted and unknown ones. Targets <= 1.5x for the
#            evidence, <= 2x for the vote that excludes.
# Contenders alternate in one process, five rounds (one in small mode),
# medians of the times and of each round's ratios, after one call of each
# that builds the tables it keeps.
#
# Run: Rscript bench/lineage.R   (MORVANE_BENCH_SMALL=1 for a quick run)

# The shared bench code, in bench/lib/ beside this script.
source(file.path(dirname(sub("^--file=", "", grep("^--file=", c(commandArgs(FALSE), "--file=bench/."), value = TRUE)[1])), "lib", "common.R"), chdir = TRUE)
suppressPackageStartupMessages(library(morvane))

small <- bench_small()
num <- function(n) format(n, big.mark = ",", scientific = FALSE)
dir <- tempfile("morvane-bench-lineage-")
dir.create(dir)
built <- write_full_taxdump(dir)
x <- read_taxdump(dir)
tx <- x$taxonomy
cat(sprintf("taxdump: %s nodes, %s names\n", format(built$nodes, big.mark = ","),
  format(built$names, big.mark = ",")))
set.seed(17)
scale <- if (small) 0.1 else 1

# --- Lineage strings in ------------------------------------------------------
n_distinct <- round(10000 * scale)
n_strings <- round(1e6 * scale)
ids <- sample(tx$tax_id, n_distinct)
strings <- taxon_lineage_string(x, ids)
plain <- strings
third <- seq(1L, n_distinct, by = 3L)
strings[third] <- gsub(";", "; ", gsub("([a-z])__", "\\1__ ", sub("^d__", "k__", strings[third])))
# The expected answer: the taxon of the deepest major rank at or above each.
found <- taxon_ranks(x, ids, as_names = FALSE)[-1L]
deepest <- rep.int(NA_integer_, n_distinct)
for (j in seq_along(found)) deepest <- ifelse(is.na(found[[j]]), deepest, found[[j]])
deep_names <- taxon_names(x, deepest)
pick <- sample.int(n_distinct, n_strings, TRUE)
s_all <- strings[pick]
n_all <- deep_names[pick]
got <- taxon_resolve(x, s_all)
# An answer is right when it is the expected taxon, or, flagged as
# ambiguous, a taxon of the very same lineage string (the dump has sibling
# taxa of one name, such as two "environmental samples" of one genus).
miss <- which(got$tax_id != deepest[pick] | is.na(got$tax_id))
same <- got$ambiguous[miss] &
  taxon_lineage_string(x, got$tax_id[miss]) == plain[pick[miss]]
wrong <- miss[!same]
cat(sprintf(paste0("taxon_resolve(): %d wrong answers of %s; %d ambiguous between taxa of ",
  "one lineage string\n"), length(wrong), num(n_strings), sum(same)))
if (length(wrong)) {
  bad <- unique(pick[wrong])
  print(data.frame(string = strings[bad], want = deepest[bad],
    got = taxon_resolve(x, strings[bad])$tax_id))
}
rm(got)

# --- Lineage strings out, and votes -----------------------------------------
n_out <- round(1e5 * scale)
out_ids <- sample(tx$tax_id, n_out, TRUE)
n_groups <- round(1e6 * scale)
size <- sample.int(10L, n_groups, TRUE)
groups <- rep.int(seq_len(n_groups), size)
# Half the members of a group near one taxon (its parent's other children),
# the rest from the whole tree, as a read's hits are.
base <- sample(tx$tax_id, n_groups, TRUE)
near <- runif(length(groups)) < 0.5
vote_ids <- sample(tx$tax_id, length(groups), TRUE)
vote_ids[near] <- base[groups[near]]
# The same with one tax id in 200 deleted and one in 200 unknown, as a hit
# table joined to an older taxonomy holds, for the evidence.
stale_ids <- vote_ids
stale <- sample.int(length(stale_ids), length(stale_ids) %/% 100L)
half <- seq_len(length(stale) %/% 2L)
stale_ids[stale[half]] <- sample(x$deleted, length(half), TRUE)
stale_ids[stale[-half]] <- -stale_ids[stale[-half]]
unwanted <- c("uncultured", "environmental samples")
quiet <- function(f) function() suppressWarnings(f())

# The strings' two parts for the floor; the strings themselves are dropped,
# so that writing them again makes every one anew.
written <- taxon_lineage_string(x, out_ids)
cut <- regexpr(";[^;]*$", written)
heads <- substr(written, 1L, cut - 1L)
tails <- substr(written, cut, nchar(written))
bytes <- writeBin(written, raw())
offsets <- c(0L, cumsum(nchar(written, "bytes") + 1L))[seq_along(written)]
rm(written)

tasks <- list(
  resolve = function() taxon_resolve(x, s_all),
  taxon_id = function() suppressWarnings(taxon_id(x, n_all)),
  lineage_string = function() taxon_lineage_string(x, out_ids),
  ranks = function() taxon_ranks(x, out_ids),
  write = function() sprintf("%s%s", heads, tails),
  make = function() morvane:::native_block_strings(bytes, offsets),
  vote = function() taxon_lca(tx, vote_ids, groups, fraction = 0.6),
  lca = function() taxon_lca(tx, vote_ids, groups),
  stale_vote = quiet(function() taxon_lca(x, stale_ids, groups, fraction = 0.6)),
  stale_lca = quiet(function() taxon_lca(x, stale_ids, groups)),
  vote_evidence = quiet(function() {
    taxon_lca(x, stale_ids, groups, fraction = 0.6, evidence = TRUE)
  }),
  lca_evidence = quiet(function() taxon_lca(x, stale_ids, groups, evidence = TRUE)),
  vote_exclude = quiet(function() {
    taxon_lca(x, stale_ids, groups, fraction = 0.6, exclude = unwanted, evidence = TRUE)
  })
)
# The first call of each builds the tables that it keeps with the taxdump
# (for the vote that excludes, the tax ids that its words find among all
# scientific names); its time is shown apart.
first <- vapply(names(tasks), function(k) bench_time(tasks[[k]])[["seconds"]], 0)
rounds <- if (small) 1L else 5L
times <- matrix(NA_real_, rounds, length(tasks), dimnames = list(NULL, names(tasks)))
for (r in seq_len(rounds)) {
  for (k in names(tasks)) {
    times[r, k] <- bench_time(tasks[[k]])[["seconds"]]
  }
}
med <- apply(times, 2, stats::median)
# Each ratio is taken within a round, where its two calls ran one after the
# other, and then the median: this machine's speed drifts from one minute
# to the next by more than the bounds allow.
# `a` may name several tasks, whose times are summed.
paired <- function(a, b) stats::median(rowSums(times[, a, drop = FALSE]) / times[, b])
ratio <- c(resolve = paired("resolve", "taxon_id"),
  lineage_string = paired("lineage_string", "ranks"),
  vote = paired("vote", "lca"),
  vote_evidence = paired("vote_evidence", "stale_vote"),
  lca_evidence = paired("lca_evidence", "stale_lca"),
  vote_exclude = paired("vote_exclude", "stale_vote"))
target <- c(resolve = 2, lineage_string = 1.5, vote = 2, vote_evidence = 1.5,
  lca_evidence = 1.5, vote_exclude = 2)
cat(sprintf("Medians of %d round%s:\n", rounds, if (rounds > 1L) "s" else ""))
line <- function(what, a, b, k) {
  cat(sprintf("  %-58s %7.3f s\n  %-58s %7.3f s   ratio %.2f (target <= %.1f)\n", what[1], med[[a]],
    what[2], med[[b]], ratio[[k]], target[[k]]))
}
line(c(sprintf("taxon_resolve(), %s strings (%s distinct)", num(n_strings),
  num(n_distinct)), "taxon_id() of their deepest names"),
  "resolve", "taxon_id", "resolve")
line(c(sprintf("taxon_lineage_string(), %s tax ids", num(n_out)),
  "taxon_ranks() of them"), "lineage_string", "ranks", "lineage_string")
# A floor of lineage strings: the rank table plus task `a` alone.
floor_line <- function(what, a) {
  cat(sprintf("  %-58s %7.3f s   floor %.2f\n", what, med[[a]],
    paired(c("ranks", a), "ranks")))
}
floor_line("writing the strings alone, from two parts each", "write")
floor_line("making them alone from their bytes (the pool reader)", "make")
line(c(sprintf("taxon_lca(fraction = 0.6), %s groups, %s tax ids", num(n_groups),
  num(length(vote_ids))), "taxon_lca() of them"), "vote", "lca", "vote")
cat(sprintf("  With 1%% of the tax ids deleted or unknown (%s groups touched):\n",
  num(length(unique(groups[stale])))))
line(c("taxon_lca(fraction = 0.6, evidence = TRUE)", "taxon_lca(fraction = 0.6)"),
  "vote_evidence", "stale_vote", "vote_evidence")
line(c("taxon_lca(evidence = TRUE)", "taxon_lca()"), "lca_evidence", "stale_lca",
  "lca_evidence")
line(c("taxon_lca(fraction = 0.6, exclude = 2 words, evidence = TRUE)",
  "taxon_lca(fraction = 0.6)"), "vote_exclude", "stale_vote", "vote_exclude")
cat(sprintf("  its first call (the words looked for in every scientific name)  %7.3f s\n",
  first[["vote_exclude"]]))
ev <- suppressWarnings(taxon_lca(x, stale_ids, groups, fraction = 0.6, exclude = unwanted,
  evidence = TRUE))
cat(sprintf("  evidence: %s tax ids used, %s excluded, %s deleted, %s unknown\n",
  num(sum(ev$used)), num(sum(ev$excluded)), num(sum(ev$deleted)), num(sum(ev$unknown))))
unlink(dir, recursive = TRUE)

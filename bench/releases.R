# What does comparing two releases of a taxonomy cost, against reading one
# of them with read_taxdump()?
#
# The older release is the full-scale dump of write_full_taxdump()
# (bench/lib/build.R): 2.6 million nodes, 3.9 million names. The newer one
# is made from it with thousands of changes of every kind: 2,000 leaves
# deleted, 2,000 merged into other nodes, 2,000 new nodes, 1,000 deleted
# tax ids back as nodes, 2,000 nodes renamed, 2,000 given another rank and
# 2,000 leaves moved under other nodes (in small mode a fiftieth of each).
# Contenders, each in a fresh R process with both releases read before the
# timing (but read_taxdump(), which reads one), alternating, five rounds
# (two in small mode), medians of the times and of each round's ratio:
#   taxdump_changes(x, new)    the whole comparison
#   taxon_update(x, ids, new)  100,000 tax ids of the older release, a
#                              tenth of them changed
#   read_taxdump(folder)       the older release read
# Target: taxdump_changes() <= 1x read_taxdump(folder). Every change found
# is checked against those made, kind by kind; the lineages changed against
# the descendants of the nodes renamed, moved or of another rank.
# With MORVANE_BENCH_BEFORE set to a library that holds another build of
# morvane, its taxdump_changes() and taxon_update() run too, in the same
# rounds, and their answers must be identical() to these.
#
# Run: Rscript bench/releases.R   (MORVANE_BENCH_SMALL=1 for a quick run)

# The shared bench code, in bench/lib/ beside this script.
source(file.path(dirname(sub("^--file=", "", grep("^--file=", c(commandArgs(FALSE), "--file=bench/."), value = TRUE)[1])), "lib", "common.R"), chdir = TRUE)
suppressPackageStartupMessages(library(morvane))

small <- bench_small()
num <- function(n) format(n, big.mark = ",", scientific = FALSE)
dir <- tempfile("morvane-bench-releases-")
dir.create(dir)
old_dir <- file.path(dir, "old")
new_dir <- file.path(dir, "new")
built <- write_full_taxdump(old_dir)
dir.create(new_dir)

# The newer release, from the older one's tables.
set.seed(11)
k <- function(n) if (small) max(5L, n %/% 50L) else n
nodes <- read_dmp(file.path(old_dir, "nodes.dmp"), c("integer", "integer", "character"),
  c("tax_id", "parent", "rank"))
nm <- read_dmp(file.path(old_dir, "names.dmp"), c("integer", "character", "character",
  "character"), c("tax_id", "name", "unique", "class"))
merged <- read_dmp(file.path(old_dir, "merged.dmp"), c("integer", "integer"))
deleted <- read_dmp(file.path(old_dir, "delnodes.dmp"), "integer")[[1]]
leaves <- nodes$tax_id[!nodes$tax_id %in% nodes$parent]
inner <- setdiff(nodes$tax_id, leaves)
pick <- sample(leaves, k(2000) * 3)
made <- list(deleted = pick[seq_len(k(2000))],
  merged = pick[k(2000) + seq_len(k(2000))],
  moved = pick[2 * k(2000) + seq_len(k(2000))])
made$added <- max(c(nodes$tax_id, merged[[1]], deleted)) + seq_len(k(2000))
made$revived <- sample(deleted, k(1000))
keep_ids <- setdiff(nodes$tax_id, c(made$deleted, made$merged))
made$renamed <- sample(keep_ids, k(2000))
made$`rank changed` <- sample(setdiff(keep_ids, made$renamed), k(2000))
into <- sample(setdiff(keep_ids, made$moved), length(made$merged), replace = TRUE)
new_parent <- sample(inner, length(made$moved), replace = TRUE)
under <- sample(inner, length(made$added) + length(made$revived), replace = TRUE)

n2 <- nodes[nodes$tax_id %in% keep_ids, ]
n2$parent[match(made$moved, n2$tax_id)] <- new_parent
at <- match(made$`rank changed`, n2$tax_id)
n2$rank[at] <- ifelse(n2$rank[at] == "species", "subspecies", "species")
n2 <- rbind(n2, data.frame(tax_id = c(made$added, made$revived), parent = under,
  rank = "species"))
dmp <- function(...) paste0(paste(..., sep = "\t|\t"), "\t|")
writeLines(dmp(n2$tax_id, n2$parent, n2$rank), file.path(new_dir, "nodes.dmp"))
m2 <- nm[nm$tax_id %in% keep_ids, ]
at <- which(m2$tax_id %in% made$renamed & m2$class == "scientific name")
m2$name[at] <- paste(m2$name[at], "renamed")
m2 <- rbind(m2, data.frame(tax_id = c(made$added, made$revived),
  name = paste("new taxon", seq_along(under)), unique = "", class = "scientific name"))
writeLines(dmp(m2$tax_id, m2$name, m2$unique, m2$class), file.path(new_dir, "names.dmp"),
  useBytes = TRUE)
writeLines(dmp(c(merged[[1]], made$merged), c(merged[[2]], into)),
  file.path(new_dir, "merged.dmp"))
writeLines(dmp(c(setdiff(deleted, made$revived), made$deleted)),
  file.path(new_dir, "delnodes.dmp"))
rm(nodes, nm, n2, m2)

# Every answer: the changes found are those made.
x <- read_taxdump(old_dir)
y <- suppressWarnings(read_taxdump(new_dir))
got <- taxdump_changes(x, y)
for (kind in names(made)) {
  stopifnot(setequal(got$tax_id[got$change == kind], made[[kind]]))
}
self <- c(made$renamed, made$moved, made$`rank changed`)
below <- unique(unlist(lapply(self, function(id) setdiff(taxon_descendants(y, id), id))))
below <- below[below %in% x$taxonomy$tax_id]
stopifnot(setequal(got$tax_id[got$change == "lineage changed"], below))
cat(sprintf("releases: %s nodes; %s changes found (%s lineages changed)\n",
  num(built$nodes), num(nrow(got)), num(length(below))))
ids <- sample(x$taxonomy$tax_id, if (small) 2000L else 100000L)
ids[seq(1L, length(ids), by = 10L)] <- sample(c(made$deleted, made$merged),
  length(seq(1L, length(ids), by = 10L)), replace = TRUE)
up <- taxon_update(x, ids, y)
stopifnot(all(up$status[ids %in% made$deleted] == "deleted"),
  all(up$current[ids %in% made$merged] == into[match(ids[ids %in% made$merged],
    made$merged)]))

# The answers of the build in MORVANE_BENCH_BEFORE, made in a process of
# its own, must be these.
before <- Sys.getenv("MORVANE_BENCH_BEFORE")
if (nzchar(before)) {
  saved <- file.path(dir, "before.rds")
  code <- sprintf(paste0("suppressPackageStartupMessages(library(morvane)); ",
    "x <- read_taxdump('%s'); y <- suppressWarnings(read_taxdump('%s')); ",
    "saveRDS(list(taxdump_changes(x, y), taxon_update(x, readRDS('%s'), y)), '%s')"),
    old_dir, new_dir, file.path(dir, "ids.rds"), saved)
  saveRDS(ids, file.path(dir, "ids.rds"))
  system2(file.path(R.home("bin"), "Rscript"), c("-e", shQuote(code)),
    env = paste0("R_LIBS=", shQuote(before)))
  stopifnot(identical(readRDS(saved), list(got, up)))
  cat("the answers of MORVANE_BENCH_BEFORE are identical()\n")
}
rm(x, y, got, up)

setup <- function(args) {
  list(x = read_taxdump(args$old), y = suppressWarnings(read_taxdump(args$new)),
    ids = args$ids)
}
pair <- list(old = old_dir, new = new_dir, ids = ids)
contenders <- list(
  changes = function() {
    bench_fresh(function(a) taxdump_changes(a$x, a$y), pair, setup = setup,
      dir = dir)[["seconds"]]
  },
  update = function() {
    bench_fresh(function(a) taxon_update(a$x, a$ids, a$y), pair, setup = setup,
      dir = dir)[["seconds"]]
  },
  read_taxdump = function() {
    bench_fresh(function(a) read_taxdump(a$path), list(path = old_dir), dir = dir)[["seconds"]]
  })
compared <- c("changes", "update")
contenders <- bench_before(contenders, compared, before)

rounds <- if (small) 2L else 5L
times <- do.call(cbind, bench_rounds(contenders, rounds))
med <- apply(times, 2, stats::median)
ratio <- function(k, vs = "read_taxdump") stats::median(times[, k] / times[, vs])
cat("\nFresh process each, median of", rounds, "rounds:\n")
cat(sprintf("  %-34s %7.3f s\n", c("taxdump_changes(x, new)",
  paste0("taxon_update(x, ", num(length(ids)), " ids, new)"), "read_taxdump(folder)"),
  med[c("changes", "update", "read_taxdump")]), sep = "")
cat(sprintf("\ntaxdump_changes() / read_taxdump(folder): %.2fx (target <= 1)\n",
  ratio("changes")))
cat(sprintf("taxon_update() / read_taxdump(folder): %.2fx\n", ratio("update")))
if (nzchar(before)) {
  cat("\nThe build of MORVANE_BENCH_BEFORE, the same rounds (medians of each round's ratio):\n")
  for (k in compared) {
    b <- paste0(k, "_before")
    cat(sprintf("  %-8s now %6.3f s = %.2fx read_taxdump(), before %6.3f s = %.2fx; now / before %.2fx\n",
      k, med[[k]], ratio(k), med[[b]], ratio(b), ratio(k, b)))
  }
}
unlink(dir, recursive = TRUE)

# What does building a taxdump from a lineage table cost, against what users
# do otherwise: read the table with data.table::fread() and split its
# lineage strings with strsplit()?
#
# The table is GTDB's shape and size: 500,000 keys (genome accessions,
# "RS_GCF_000000001.1") over 110,000 species, a few species holding many
# genomes, each key with its lineage of seven ranks from domain to species
# ("d__Bacteria;p__...;s__Genus species") as taxon_lineage_string() writes
# it, of species drawn from the full-scale taxdump of write_full_taxdump()
# (bench/lib/build.R). Contenders, each in a fresh R process (the first
# reader pays for R's string cache), alternating, five rounds (two in small
# mode), medians of the times and of each round's ratio:
#   read_lineages(file)          the whole call, file to a taxdump with keys
#   fread() + strsplit()         the table read, its lineages split
# Target: read_lineages() <= 3x fread() + strsplit(). Every key's lineage
# rebuilt from the taxdump is checked against its input string.
#
# Run: Rscript bench/lineages.R   (MORVANE_BENCH_SMALL=1 for a quick run)

# The shared bench code, in bench/lib/ beside this script.
source(file.path(dirname(sub("^--file=", "", grep("^--file=", c(commandArgs(FALSE), "--file=bench/."), value = TRUE)[1])), "lib", "common.R"), chdir = TRUE)
suppressPackageStartupMessages(library(morvane))

small <- bench_small()
num <- function(n) format(n, big.mark = ",", scientific = FALSE)
dir <- tempfile("morvane-bench-lineages-")
dir.create(dir)
src <- file.path(dir, "src")
built <- write_full_taxdump(src)
x <- read_taxdump(src)
tx <- x$taxonomy
set.seed(28)
scale <- if (small) 0.02 else 1
n_keys <- round(500000 * scale)
n_species <- round(110000 * scale)
species <- tx$tax_id[tx$rank == "species"]
species <- species[sample.int(length(species), n_species)]
ranks <- c("domain", "phylum", "class", "order", "family", "genus", "species")
strings <- taxon_lineage_string(x, species, ranks = ranks)
# Genomes per species: every species one, the rest drawn with skewed weights.
extra <- sample.int(n_species, n_keys - n_species, replace = TRUE,
  prob = 1 / seq_len(n_species))
of <- sample(c(seq_len(n_species), extra))
keys <- sprintf("RS_GCF_%09d.1", seq_len(n_keys))
table_file <- file.path(dir, "taxonomy.tsv")
writeLines(paste0(keys, "\t", strings[of]), table_file, useBytes = TRUE)
cat(sprintf("table: %s keys, %s distinct lineages, %.0f MB\n", num(n_keys),
  num(length(unique(of))), file.size(table_file) / 1e6))

# Every answer: the lineage of each key rebuilt equals its string.
y <- read_lineages(table_file)
stopifnot(identical(taxon_lineage_string(y, key_tax_ids(y, keys), ranks = ranks),
  strings[of]))
rm(y)

contenders <- list(
  read_lineages = function() {
    bench_fresh(function(a) read_lineages(a$file), list(file = table_file),
      dir = dir)[["seconds"]]
  },
  fread_strsplit = function() {
    bench_fresh(function(a) {
      tab <- data.table::fread(a$file, sep = "\t", header = FALSE, quote = "")
      strsplit(tab[[2L]], ";", fixed = TRUE)
    }, list(file = table_file), packages = c("morvane", "data.table"),
      options = function() data.table::setDTthreads(1L), dir = dir)[["seconds"]]
  })

rounds <- if (small) 2L else 5L
times <- matrix(NA_real_, rounds, length(contenders), dimnames = list(NULL, names(contenders)))
for (r in seq_len(rounds)) {
  for (k in names(contenders)) times[r, k] <- contenders[[k]]()
}
med <- apply(times, 2, stats::median)
ratio <- stats::median(times[, "read_lineages"] / times[, "fread_strsplit"])
cat("\nFresh process each, median of", rounds, "rounds:\n")
cat(sprintf("  %-28s %7.3f s\n", c("read_lineages(file)", "fread() + strsplit()"), med), sep = "")
cat(sprintf("\nread_lineages() / (fread() + strsplit()): %.2fx (target <= 3)\n", ratio))
unlink(dir, recursive = TRUE)

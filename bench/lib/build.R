# The data that the bench scripts share, sourced through common.R: a
# names.dmp of realistic size and a full-scale taxdump. Both need the Debian
# package r-bioc-genomeinfodbdata.
#
# write_real_names_dmp(): 2,670,456 lines built from the NCBI tax ids and names in specData.rda of the
# Debian package r-bioc-genomeinfodbdata: tax id, "Genus species", an empty
# unique name, and "scientific name" on the first line of a tax id, "synonym"
# on its further lines, as in NCBI's names.dmp, where the class mostly
# repeats the line before.

# Writes the file to f; returns its tax ids and names, invisibly.
write_real_names_dmp <- function(f) {
  rda <- system.file("data", "specData.rda", package = "GenomeInfoDbData")
  if (!nzchar(rda)) stop("this benchmark needs the Debian package r-bioc-genomeinfodbdata")
  env <- new.env()
  load(rda, envir = env)
  rows <- env$specData
  name <- ifelse(is.na(rows$species), as.character(rows$genus),
    paste(rows$genus, rows$species))
  class <- ifelse(duplicated(rows$tax_id), "synonym", "scientific name")
  writeLines(paste0(rows$tax_id, "\t|\t", name, "\t|\t\t|\t", class, "\t|"), f,
    useBytes = TRUE)
  invisible(list(tax_id = rows$tax_id, name = name, synonyms = sum(class == "synonym")))
}

# A taxdump of NCBI's size and shape, written to the folder `dir`: nodes.dmp,
# names.dmp, merged.dmp and delnodes.dmp. Returns a summary list, invisibly.
#
# The nodes are the 2,442,976 distinct tax ids of specData.rda (ids with a
# species name are species, the others higher taxa) and about 157,000 more,
# 2.6 million in all, in the 13-field layout, sorted by tax id. Species hang
# from a genus node of their genus name; genera from families, families from
# orders and so on up to three domains under "cellular organisms", each group
# drawn with skewed weights so that a few taxa are very large (the largest
# domain has well over a million descendants). Chains of "clade" and
# "no rank" nodes stand between named ranks (some named "environmental
# samples", repeated far apart as in NCBI's file), so that depths reach 39
# (45 at most).
#
# names.dmp holds about 4 million lines: a scientific name for every node,
# the further names of a tax id in specData.rda as synonyms, and made-up
# authority, common-name and type-material lines; a few names are homonyms
# with a unique name. merged.dmp has 80,000 lines (old ids that are not nodes,
# each pointing at a node) and delnodes.dmp 500,000. In small mode the file
# is built from 2% of the tax ids, and merged and deleted ids are scaled down.
write_full_taxdump <- function(dir, small = bench_small(), seed = 20261221L) {
  rda <- system.file("data", "specData.rda", package = "GenomeInfoDbData")
  if (!nzchar(rda)) stop("this benchmark needs the Debian package r-bioc-genomeinfodbdata")
  dir.create(dir, showWarnings = FALSE, recursive = TRUE)
  old_seed <- if (exists(".Random.seed", globalenv())) get(".Random.seed", globalenv())
  on.exit(if (!is.null(old_seed)) assign(".Random.seed", old_seed, globalenv()))
  set.seed(seed)
  env <- new.env()
  load(rda, envir = env)
  rows <- env$specData
  rows <- rows[rows$tax_id != 1L, ]
  if (small) {
    ids <- unique(rows$tax_id)
    rows <- rows[rows$tax_id %in% ids[sample.int(length(ids), round(length(ids) * 0.02))], ]
  }
  genus_of <- as.character(rows$genus)
  name <- genus_of
  has_species <- !is.na(rows$species)
  name[has_species] <- paste(genus_of[has_species], rows$species[has_species])
  first <- !duplicated(rows$tax_id)
  scale <- if (small) 0.02 else 1
  id <- rows$tax_id[first]
  sci <- name[first]
  is_species <- !is.na(rows$species[first])
  genus_name <- genus_of[first]
  max_id <- max(rows$tax_id)
  next_id <- max_id + 1L
  new_ids <- function(k) {
    ids <- as.integer(next_id + seq_len(k) - 1L)
    next_id <<- next_id + k
    ids
  }

  # Genus nodes: the higher taxon of that name where there is one, a new
  # node otherwise. The remaining higher taxa fill the ranks above.
  genera <- unique(genus_name[is_species])
  higher <- which(!is_species)
  at <- match(genera, sci[higher])
  genus_id <- integer(length(genera))
  genus_id[!is.na(at)] <- id[higher[at[!is.na(at)]]]
  genus_new <- which(is.na(at))
  genus_id[genus_new] <- new_ids(length(genus_new))
  spare <- setdiff(higher, higher[at[!is.na(at)]])
  spare <- spare[sample.int(length(spare))]

  n_target <- 2600000
  sizes <- c(domain = 3, phylum = round(220 * sqrt(scale)), class = round(700 * sqrt(scale)),
    order = round(2400 * sqrt(scale)), family = round(12000 * sqrt(scale)))
  ranks_above <- names(sizes)
  # Higher-rank nodes: spare higher taxa first, then new ones.
  level_id <- list()
  level_name <- list()
  for (r in ranks_above) {
    k <- sizes[[r]]
    take <- spare[seq_len(min(k, length(spare)))]
    spare <- spare[-seq_len(length(take))]
    ids <- c(id[take], new_ids(k - length(take)))
    nm <- c(sci[take], paste0(r, "_", seq_len(k - length(take))))
    if (r == "domain") nm <- c("Bacteria", "Eukaryota", "Archaea")
    level_id[[r]] <- ids
    level_name[[r]] <- nm
  }
  # Parents by skewed weights: child i of a rank goes to parent j with
  # probability proportional to w[j], w falling geometrically.
  pick <- function(n_child, n_parent, decay) {
    w <- decay^(seq_len(n_parent) - 1)
    sample.int(n_parent, n_child, replace = TRUE, prob = w)
  }
  parent_of <- list(
    domain = rep(NA_integer_, 3),
    phylum = pick(sizes[["phylum"]], 3, 0.45),
    class = pick(sizes[["class"]], sizes[["phylum"]], 0.97),
    order = pick(sizes[["order"]], sizes[["class"]], 0.995),
    family = pick(sizes[["family"]], sizes[["order"]], 0.999))
  genus_parent <- level_id$family[pick(length(genera), sizes[["family"]], 0.9997)]
  species_parent <- genus_id[match(genus_name[is_species], genera)]

  # Leftover higher taxa (not used as genera or above) hang under random
  # families as "no rank" nodes.
  left_id <- id[spare]
  left_parent <- level_id$family[sample.int(sizes[["family"]], length(spare), replace = TRUE)]

  # Chains of clade nodes between named ranks, above phylum (long ones),
  # above family and above genus, until the node count is reached; depth stays within 45:
  # root, cellular organisms, domain, <=18 clades, phylum, class, order,
  # <=12 clades, family, <=3 clades, genus, species.
  n_fixed <- 2L + length(id) + length(genus_new) + sum(sizes) -
    (length(higher) - length(spare) - sum(!is.na(at)))
  n_clades <- if (small) round(n_fixed * 0.065) else max(0L, n_target - n_fixed)
  # Chain lengths for n_nodes children adding up to `total` (or as near as
  # max_len allows), each at most max_len.
  chain_at <- function(n_nodes, total, max_len) {
    total <- min(total, n_nodes * max_len)
    len <- pmin(max_len, rgeom(n_nodes, 0.35))
    while (sum(len) < total) len <- pmin(max_len, len + rgeom(n_nodes, 0.6))
    cs <- cumsum(len)
    cut <- which(cs >= total)[1]
    if (!is.na(cut)) {
      len[cut] <- len[cut] - (cs[cut] - total)
      len[-seq_len(cut)] <- 0L
      len <- len[sample.int(length(len))]
    }
    len
  }
  rank_v <- character(0)
  id_v <- integer(0)
  parent_v <- integer(0)
  name_v <- character(0)
  add <- function(ids, parents, rank, names) {
    id_v <<- c(id_v, as.integer(ids))
    parent_v <<- c(parent_v, as.integer(rep_len(parents, length(ids))))
    rank_v <<- c(rank_v, rep_len(rank, length(ids)))
    name_v <<- c(name_v, names)
  }
  # Inserts a chain of `len[i]` nodes above each child, returning the node
  # each child hangs from.
  chain <- function(parents, len, label) {
    k <- sum(len)
    if (k == 0L) return(parents)
    ids <- new_ids(k)
    owner <- rep.int(seq_along(len), len)
    step <- sequence(len)
    up <- ifelse(step == 1L, parents[owner], c(NA, ids[-k]))
    nm <- ifelse(runif(k) < 0.05, "environmental samples", paste0(label, "_", ids))
    add(ids, up, ifelse(runif(k) < 0.5, "clade", "no rank"), nm)
    bottom <- parents
    last <- cumsum(len)[len > 0]
    bottom[len > 0] <- ids[last]
    bottom
  }
  add(c(1L, 131567L), c(1L, 1L), c("no rank", "no rank"), c("root", "cellular organisms"))
  add(level_id$domain, 131567L, "domain", level_name$domain)
  top <- level_id$domain[parent_of$phylum]
  n_top <- min(n_clades, round(length(top) * 6))
  top <- chain(top, chain_at(length(top), n_top, 18L), "clade")
  add(level_id$phylum, top, "phylum", level_name$phylum)
  add(level_id$class, level_id$phylum[parent_of$class], "class", level_name$class)
  add(level_id$order, level_id$class[parent_of$order], "order", level_name$order)
  mid <- level_id$order[parent_of$family]
  n_mid <- min(n_clades - n_top, round(length(mid) * 5))
  mid <- chain(mid, chain_at(length(mid), n_mid, 12L), "subclade")
  add(level_id$family, mid, "family", level_name$family)
  genus_parent <- chain(genus_parent, chain_at(length(genus_parent),
    n_clades - n_top - n_mid, 3L), "group")
  add(genus_id, genus_parent, "genus", genera)
  add(id[is_species], species_parent, "species", sci[is_species])
  add(left_id, left_parent, "no rank", sci[spare])
  # 131567 may also be a specData id: keep the first row of each id.
  dup <- duplicated(id_v)
  id_v <- id_v[!dup]; parent_v <- parent_v[!dup]; rank_v <- rank_v[!dup]; name_v <- name_v[!dup]
  o <- order(id_v)
  id_v <- id_v[o]; parent_v <- parent_v[o]; rank_v <- rank_v[o]; name_v <- name_v[o]
  n <- length(id_v)

  div <- sample(0:11, n, replace = TRUE)
  gc <- ifelse(div %in% c(0L, 3L), 11L, 1L)
  hidden <- as.integer(runif(n) < 0.1)
  embl <- ifelse(rank_v == "species" & runif(n) < 0.3, toupper(substr(name_v, 1L, 2L)), "")
  writeLines(paste0(id_v, "\t|\t", parent_v, "\t|\t", rank_v, "\t|\t", embl, "\t|\t", div,
    "\t|\t1\t|\t", gc, "\t|\t1\t|\t", ifelse(gc == 11L, 0L, 2L), "\t|\t1\t|\t", hidden,
    "\t|\t0\t|\t\t|"), file.path(dir, "nodes.dmp"), useBytes = TRUE)

  # names.dmp, grouped by tax id as NCBI's is: the scientific name first.
  homonym <- runif(n) < 0.01
  unique_name <- ifelse(homonym, paste0(name_v, " <", rank_v, ">"), "")
  syn <- rows$tax_id[!first]
  syn_name <- name[!first]
  sp <- which(rank_v == "species")
  auth <- sp[runif(length(sp)) < 0.3]
  surname <- c("Migula", "Linnaeus", "Castellani", "Chalmers", "Smith", "Lehmann",
    "Neumann", "Bergey", "Holt", "Garrity", "Woese", "Stackebrandt")
  auth_name <- paste0("\"", name_v[auth], "\" (", sample(surname, length(auth), TRUE), " ",
    sample(1753:2024, length(auth), TRUE), ") ", sample(surname, length(auth), TRUE),
    " and ", sample(surname, length(auth), TRUE), " ", sample(1800:2024, length(auth), TRUE))
  common <- sp[runif(length(sp)) < 0.08]
  common_name <- paste(sub("^[^ ]* ", "", name_v[common]),
    sample(c("bug", "worm", "fly", "beetle", "moss", "fern", "mouse"), length(common), TRUE))
  common_class <- ifelse(runif(length(common)) < 0.5, "genbank common name", "common name")
  type_mat <- sp[runif(length(sp)) < 0.1]
  type_name <- paste(sample(c("ATCC", "DSM", "JCM", "NCTC", "LMG"), length(type_mat), TRUE),
    sample.int(99999, length(type_mat), TRUE))
  tid <- c(id_v, syn, id_v[auth], id_v[common], id_v[type_mat])
  txt <- c(name_v, syn_name, auth_name, common_name, type_name)
  uniq <- c(unique_name, rep.int("", length(syn) + length(auth) + length(common) +
    length(type_mat)))
  cls <- c(rep.int("scientific name", n), rep.int("synonym", length(syn)),
    rep.int("authority", length(auth)), common_class, rep.int("type material",
    length(type_mat)))
  o <- order(tid, method = "radix")
  writeLines(paste0(tid[o], "\t|\t", txt[o], "\t|\t", uniq[o], "\t|\t", cls[o], "\t|"),
    file.path(dir, "names.dmp"), useBytes = TRUE)

  # Merged and deleted ids: ids that are not nodes, gaps first, then above.
  free <- setdiff(seq_len(max(id_v)), id_v)
  n_merged <- round(80000 * scale)
  n_deleted <- round(500000 * scale)
  extra <- max(0L, n_merged + n_deleted - length(free))
  free <- c(free, max(id_v) + seq_len(extra))
  gone <- free[sample.int(length(free), n_merged + n_deleted)]
  old <- sort(gone[seq_len(n_merged)])
  writeLines(paste0(old, "\t|\t", id_v[sample.int(n, n_merged, replace = TRUE)], "\t|"),
    file.path(dir, "merged.dmp"))
  writeLines(paste0(sort(gone[-seq_len(n_merged)], decreasing = TRUE), "\t|"),
    file.path(dir, "delnodes.dmp"))
  invisible(list(nodes = n, names = length(tid), merged = n_merged, deleted = n_deleted))
}

# A bench script's temporary folder (the script removes it at its end) with
# the full-scale taxdump in its folder "src" and, with `store`, that
# taxdump's store in "store": the paths, and what write_full_taxdump() built.
bench_taxdump_dir <- function(name, store = FALSE) {
  dir <- tempfile(paste0("morvane-bench-", name, "-"))
  dir.create(dir)
  src <- file.path(dir, "src")
  built <- write_full_taxdump(src)
  path <- file.path(dir, "store")
  if (store) save_taxdump(read_taxdump(src), path)
  list(dir = dir, src = src, store = path, built = built)
}

# `m` names drawn from the names.dmp in `src`, a tenth of them changed so
# that they find nothing, drawn with seed 1.
bench_name_queries <- function(src, m) {
  set.seed(1)
  all_names <- read_dmp(file.path(src, "names.dmp"), c("skip", "character"))[[1]]
  q <- sample(all_names, m, replace = TRUE)
  miss <- sample.int(m, m %/% 10L)
  q[miss] <- paste0(q[miss], " x")
  q
}

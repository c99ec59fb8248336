# A plain reference for read_lineages(): one lineage string at a time, one
# field at a time, the documented clean-up written out step by step. Gives
# the fields kept as "rank: name", top down.
reference_lineage <- function(s, sep = ";", ranks = NULL) {
  letters <- c(d = "domain", k = "kingdom", p = "phylum", c = "class", o = "order",
    f = "family", g = "genus", s = "species", t = "strain", r = "realm",
    sk = "superkingdom")
  fields <- strsplit(s, sep, fixed = TRUE)[[1]]
  out <- character(0)
  last_rank <- ""
  last_name <- ""
  for (i in seq_along(fields)) {
    f <- trimws(fields[i])
    rank <- if (length(ranks) >= i) ranks[i] else "no rank"
    m <- regmatches(f, regexec("^([A-Za-z]{1,2})__(.*)$", f))[[1]]
    if (length(m)) {
      rank <- if (tolower(m[2]) %in% names(letters)) letters[[tolower(m[2])]] else "no rank"
      f <- m[3]
    }
    name <- gsub("[ \t]+", " ", trimws(f))
    if (!nzchar(name)) next
    if (rank == "species" && !grepl(" ", name) && last_rank == "genus" &&
      !startsWith(name, paste0(last_name, "_"))) {
      name <- paste(last_name, name)
    }
    out <- c(out, paste0(rank, ": ", name))
    last_rank <- rank
    last_name <- name
  }
  out
}

# The lineage of each key of a read_lineages() taxdump as it holds it, in
# the form of reference_lineage(), the root left out.
built_lineage <- function(x, keys) {
  ids <- key_tax_ids(x, keys)
  lapply(ids, function(id) {
    up <- taxon_lineage(x, id, as_names = FALSE)[[1]][-1]
    paste0(taxon_rank(x, up), ": ", taxon_names(x, up))
  })
}

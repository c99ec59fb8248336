# A plain reference for taxdump_changes(): one tax id at a time, each kind
# of change tested as its definition says.
reference_changes <- function(x, y) {
  ix <- x$taxonomy$tax_id
  iy <- y$taxonomy$tax_id
  out <- list()
  row <- function(id, kind, old, new) {
    out[[length(out) + 1L]] <<- data.frame(tax_id = id, change = kind,
      old = as.character(old), new = as.character(new))
  }
  path <- function(z, id) {
    up <- taxon_lineage(z, id, as_names = FALSE)[[1]][-1]
    paste(taxon_names(z, up), collapse = "; ")
  }
  changed_self <- function(id) {
    taxon_names(x, id) != taxon_names(y, id) || taxon_rank(x, id) != taxon_rank(y, id) ||
      taxon_parent(x, id) != taxon_parent(y, id)
  }
  for (id in iy[!iy %in% ix]) {
    was <- match(id, x$merged$old_tax_id)
    if (!is.na(was)) {
      row(id, "revived", paste("merged into", x$merged$new_tax_id[was]), taxon_names(y, id))
    } else if (id %in% x$deleted) {
      row(id, "revived", "deleted", taxon_names(y, id))
    } else {
      row(id, "added", NA, taxon_names(y, id))
    }
  }
  for (id in ix[!ix %in% iy]) {
    into <- y$merged$new_tax_id[match(id, y$merged$old_tax_id)]
    if (!is.na(into) && into %in% iy) {
      row(id, "merged", taxon_names(x, id), into)
    } else {
      row(id, "deleted", taxon_names(x, id), NA)
    }
  }
  for (id in ix[ix %in% iy]) {
    if (taxon_names(x, id) != taxon_names(y, id)) {
      row(id, "renamed", taxon_names(x, id), taxon_names(y, id))
    }
    if (taxon_rank(x, id) != taxon_rank(y, id)) {
      row(id, "rank changed", taxon_rank(x, id), taxon_rank(y, id))
    }
    if (taxon_parent(x, id) != taxon_parent(y, id)) {
      row(id, "moved", taxon_parent(x, id), taxon_parent(y, id))
    }
    above <- utils::head(taxon_lineage(y, id, as_names = FALSE)[[1]], -1)
    above <- above[above %in% ix]
    if (any(vapply(above, changed_self, NA))) row(id, "lineage changed", path(x, id), path(y, id))
  }
  out <- do.call(rbind, out)
  out <- out[order(out$tax_id, match(out$change, c("added", "deleted", "merged",
    "revived", "renamed", "rank changed", "moved", "lineage changed"))), ]
  row.names(out) <- NULL
  out
}

# The second release of the sample dump: 620 and 621 added, 4932 deleted,
# 28901 merged into 562, 7 (deleted before) and 12 (merged before) nodes
# again, 1224 renamed, 2759 a domain, 590 moved under 91347. Its folder.
local_second_release <- function(env = parent.frame()) {
  dir <- withr::local_tempfile(.local_envir = env)
  dir.create(dir)
  nodes <- read_dmp(sample_file("nodes.dmp"), c("integer", "integer", "character"))
  names(nodes) <- c("tax_id", "parent", "rank")
  nodes <- nodes[!nodes$tax_id %in% c(4932L, 28901L), ]
  nodes$rank[nodes$tax_id == 2759L] <- "domain"
  nodes$parent[nodes$tax_id == 590L] <- 91347L
  nodes <- rbind(nodes, data.frame(tax_id = c(620L, 621L, 7L, 12L),
    parent = c(543L, 620L, 2L, 561L), rank = c("genus", "species", "phylum", "species")))
  cat(dmp_lines(nodes$tax_id, nodes$parent, nodes$rank), sep = "",
    file = file.path(dir, "nodes.dmp"))
  nm <- read_dmp(sample_file("names.dmp"), c("integer", "character", "character",
    "character"))
  nm <- nm[!nm$V1 %in% c(4932L, 28901L), ]
  nm$V2[nm$V1 == 1224L & nm$V4 == "scientific name"] <- "Proteobacteria"
  nm <- rbind(nm, data.frame(V1 = c(620L, 621L, 7L, 12L), V2 = c("Shigella",
    "Shigella flexneri", "Revived phylum", "Escherichia albertii"), V3 = "",
    V4 = "scientific name"))
  cat(dmp_lines(nm$V1, nm$V2, nm$V3, nm$V4), sep = "", file = file.path(dir, "names.dmp"))
  cat(dmp_lines(c(28901L, 100L), c(562L, 12L)), sep = "", file = file.path(dir, "merged.dmp"))
  cat(dmp_lines(c(8L, 4932L)), sep = "", file = file.path(dir, "delnodes.dmp"))
  dir
}

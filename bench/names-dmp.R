# The names.dmp of realistic size that the reading and name index benchmarks
# share, sourced by both.
#
# 2,670,456 lines built from the NCBI tax ids and names in specData.rda of the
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

# The folder of the running bench script, for sourcing this file.
bench_dir <- function() {
  file <- sub("^--file=", "", grep("^--file=", commandArgs(FALSE), value = TRUE))
  if (length(file) == 1L) dirname(file) else "bench"
}

# Rebuilds inst/extdata/taxdump.tar.gz, the sample taxonomy packed as NCBI
# ships it: the sample nodes.dmp and names.dmp of this folder, with a
# merged.dmp and a delnodes.dmp that fit them. Run from the repository root:
#
#   Rscript inst/extdata/make-taxdump.R
#
# 12 was merged into 562 (Escherichia coli), 100 into 12 (a chain that ends
# at 562) and 200 into 9606 (Homo sapiens); 7 and 8 were deleted. None of
# them is a node of the sample tree, as in NCBI's files.
#
# The tables sit at the top of the archive, in name order as in NCBI's, and
# every member's time is fixed, so that the same sample gives the same
# archive contents.

extdata <- file.path("inst", "extdata")
if (!file.exists(file.path(extdata, "nodes.dmp"))) {
  stop("run this script from the repository root")
}
stage <- tempfile("taxdump-")
dir.create(stage)

stopifnot(file.copy(file.path(extdata, c("nodes.dmp", "names.dmp")), stage))
writeLines(paste0(c(12, 100, 200), "\t|\t", c(562, 12, 9606), "\t|"),
  file.path(stage, "merged.dmp"))
writeLines(paste0(c(7, 8), "\t|"), file.path(stage, "delnodes.dmp"))

members <- c("delnodes.dmp", "merged.dmp", "names.dmp", "nodes.dmp")
Sys.setFileTime(file.path(stage, members), as.POSIXct("2026-01-01", tz = "UTC"))
archive <- file.path(normalizePath(extdata), "taxdump.tar.gz")
old <- setwd(stage)
tryCatch(utils::tar(archive, members, compression = "gzip", tar = "internal"),
  finally = setwd(old))
unlink(stage, recursive = TRUE)
cat("wrote", file.path(extdata, "taxdump.tar.gz"), "\n")
print(utils::untar(archive, list = TRUE))

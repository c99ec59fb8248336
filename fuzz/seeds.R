# Writes the seed corpora of the fuzz targets into a folder, one subfolder per
# target, from the package's sample dumps, the real dumps in ../shared/data
# (when present) and a few hand-made awkward inputs.
# Usage: Rscript fuzz/seeds.R OUTDIR
args <- commandArgs(trailingOnly = TRUE)
stopifnot(length(args) == 1)
out <- args[[1]]
here <- local({
  a <- grep("^--file=", commandArgs(FALSE), value = TRUE)
  dirname(normalizePath(sub("^--file=", "", a[[1]])))
})
repo <- dirname(here)
files <- c(list.files(file.path(repo, "inst", "extdata"), "\\.dmp$", full.names = TRUE),
  list.files(file.path(repo, "..", "shared", "data"), "\\.dmp$", recursive = TRUE,
    full.names = TRUE))

read_bytes <- function(f) readBin(f, "raw", file.size(f))
split_lines <- function(b) {
  lf <- which(b == as.raw(10))
  starts <- c(1L, lf + 1L)
  ends <- c(lf - 1L, length(b))
  keep <- starts <= ends
  Map(function(s, e) b[s:e], starts[keep], ends[keep])
}
n_written <- 0L
write_seed <- function(target, bytes) {
  d <- file.path(out, target)
  dir.create(d, showWarnings = FALSE, recursive = TRUE)
  n_written <<- n_written + 1L
  writeBin(as.raw(bytes), file.path(d, sprintf("seed-%05d", n_written)))
}
r <- function(s) charToRaw(s)

awkward <- list(r(""), r("\r\n\r\n"), r("a\nb"), r("a\r\r\r\n\r\n\n\nb\r"), r("x\r\ry"),
  r("  \n"), r("1\t|\tall\t|\t\t|\tsynonym\t|\n"), r("a\t|\t"), r("a\t|\t\t|"),
  r("\t|\t"), r("\t|"), r("  a b \t"), r("\ra\r\t|\tb"), r("a\t|b"), r("a\t|\t|\tb"),
  r("a\t|\tb\t| "), r("x\t|\t|"), c(r("7\t|\tE"), as.raw(c(0xcc, 0x81)), r("\t|\t\t|\tx\t|\n")),
  c(r("1\t|\t"), as.raw(c(0, 0xff, 0x80)), r("\t|\t\t|\tsynonym\t|")))

# Lines of the dumps, and of the awkward inputs, for the splitter; the first
# byte is max_fields + 3.
lines <- list()
for (f in files) lines <- c(lines, head(split_lines(read_bytes(f)), 300))
lines <- c(lines, awkward)
lines <- unique(lines)
for (b in lines) for (m in c(4L, 13L, 2L, 0L)) write_seed("split_fields", c(as.raw(m + 3L), b))

# Whole files, or slices of about 2 KB of the larger ones, for the line
# reader; the first byte is the starting capacity - 1.
for (f in files) {
  b <- read_bytes(f)
  for (s in seq(1L, max(1L, length(b)), by = 2048L)) {
    chunk <- b[s:min(length(b), s + 2047L)]
    write_seed("line_reader", c(as.raw(15L), chunk))
    if (s > 8 * 2048L) break
  }
}
for (b in awkward) for (cap in c(0L, 2L, 7L)) write_seed("line_reader", c(as.raw(cap), b))

# Fields of the dumps, and the awkward numbers, for the integer parser.
numbers <- c("12", " 34 ", "+5", "-7", "0012", "1e3", "x", "1 2", "", "2147483647",
  "2147483648", "-2147483647", "-2147483648", "99999999999999999999999", "\r\v\f-3",
  "--1", "+-1", "-", "+", "12x")
for (s in numbers) write_seed("parse_int", r(s))
fields <- list()
for (b in lines) {
  tab <- which(b == as.raw(9))
  fields <- c(fields, list(if (length(tab)) b[seq_len(tab[[1]] - 1L)] else b))
}
for (b in unique(fields)) write_seed("parse_int", b)

# Names for the name order comparison: the name fields of the names.dmp
# files, three to a seed, NUL-separated.
names_of <- function(f) {
  vapply(split_lines(read_bytes(f)), function(b) {
    s <- strsplit(rawToChar(b[b != as.raw(0)]), "\t|\t", fixed = TRUE)[[1]]
    if (length(s) >= 2) s[[2]] else ""
  }, "")
}
nm <- unlist(lapply(files[basename(files) == "names.dmp"], names_of))
nm <- c(nm, "Abc", "aBC", "abc", "_x", "Ab", "ab", "9", "a", "", "[", "{", "Z", "z")
nul_joined <- function(x) unlist(lapply(x, function(s) c(r(s), as.raw(0))))
set.seed(1)
for (target in c("name_compare", "name_lookup")) {
  for (i in seq_len(100)) write_seed(target, nul_joined(sample(nm, 3, replace = TRUE)))
  # Groups large enough for the radix passes, some with long shared starts.
  for (size in c(40L, 100L, 200L)) {
    write_seed(target, nul_joined(sample(nm, size, replace = TRUE)))
    write_seed(target, nul_joined(paste0(strrep("Candidatus ", sample(1:3, size, TRUE)),
      sample(nm, size, replace = TRUE))))
  }
}
cat("wrote", n_written, "seeds to", out, "\n")

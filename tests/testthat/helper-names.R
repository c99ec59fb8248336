# Fixtures for the name index tests.

# The seven vectors that morvane_dmp_names returns (unnamed), named as the
# package names them: the ASCII names' tax ids, scientific flags and pool
# offsets in name order, the pool, and the same three for the other names in
# file order.
index_view <- function(ix) {
  names(ix) <- morvane:::index_native
  ix
}

build_index <- function(path, skip = NULL) index_view(morvane:::native_dmp_names(path, skip))

pool_strings <- function(index, offsets) morvane:::native_block_strings(index$pool, offsets)

find_in <- function(index, queries) {
  morvane:::native_find_names(index$pool, index$offset, queries)
}

# Name order in R terms: only A-Z fold, then bytes compare in C order; a stable
# sort keeps equal names in file order.
fold_ascii <- function(x) chartr("ABCDEFGHIJKLMNOPQRSTUVWXYZ", "abcdefghijklmnopqrstuvwxyz", x)
name_order <- function(x) order(fold_ascii(x), method = "radix")

# Pool offsets of names stored one after the other, each followed by a NUL.
pool_offsets <- function(name) {
  as.integer(c(0, cumsum(nchar(name, type = "bytes") + 1))[seq_along(name)])
}

# Random ASCII names over a small alphabet, so that many share long starts and
# some are equal or equal but for letter case.
random_names <- function(n, stem = c("", "Bacillus ", "bacillus", "aaaaaaaaaaaaaaaa")) {
  letters_used <- c("a", "A", "b", "B", "z", "Z", "@", "_", "[", "`", "{", " ", "9", "~")
  tail <- vapply(seq_len(n), function(i) {
    paste(sample(letters_used, sample(0:12, 1), replace = TRUE), collapse = "")
  }, "")
  # The reader trims blanks around fields, so the names carry none there.
  trimws(paste0(sample(stem, n, replace = TRUE), tail), whitespace = "[ \t]")
}

# Writes names.dmp lines whose name fields are given as raw vectors (so that
# they can hold NUL bytes).
write_names_dmp_raw <- function(name) {
  path <- tempfile(fileext = ".dmp")
  lines <- lapply(seq_along(name), function(i) {
    c(charToRaw(paste0(i, "\t|\t")), name[[i]], charToRaw("\t|\t\t|\tscientific name\t|\n"))
  })
  writeBin(unlist(lines), path)
  path
}

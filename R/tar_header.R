# The fields of a tar header block, read by both the test of what a file is
# (input.R) and the tar reader (archive_tar.R): one checksum rule for both.

# Bytes up to the first NUL.
tar_string <- function(b) {
  nul <- which(b == as.raw(0L))
  if (length(nul)) b[seq_len(nul[1L] - 1L)] else b
}

# A number field of a tar header: octal digits (blanks and NULs around
# them), or base-256 when its first byte has the high bit set (only with
# `base256`); NA when it is neither or negative. Read for every member, so
# kept to a few fixed-string calls.
tar_number <- function(field, base256 = TRUE) {
  first <- as.integer(field[1L])
  if (first >= 128L) {
    if (!base256 || first != 128L) return(NA_real_)
    return(sum(as.double(as.integer(field[-1L])) * 256^rev(seq_along(field[-1L]) - 1L)))
  }
  digits <- gsub(" ", "", rawToChar(tar_string(field)), fixed = TRUE)
  n <- nchar(digits)
  if (n == 0L || n > 12L || grepl("[^0-7]", digits)) return(NA_real_)
  if (n <= 10L) return(as.double(strtoi(digits, 8L)))
  d <- as.integer(strsplit(digits, "", fixed = TRUE)[[1L]])
  sum(as.double(d) * 8^rev(seq_along(d) - 1L))
}

# Whether the header block `h` adds up: the sum of its bytes, with the
# checksum field counted as blanks, is the octal number stored there,
# summed unsigned or (as some old tars wrote it) signed.
tar_checksum_ok <- function(h) {
  stored <- tar_number(h[149:156], base256 = FALSE)
  b <- as.integer(h[1:512])
  b[149:156] <- 32L
  !is.na(stored) && (sum(b) == stored || sum(b - 256L * (b >= 128L)) == stored)
}

# A tar header block: the POSIX magic "ustar" at byte 257, or, for the old
# format without it, a checksum that adds up.
is_tar_header <- function(head) {
  length(head) >= 512L &&
    (identical(head[258:262], charToRaw("ustar")) || tar_checksum_ok(head))
}

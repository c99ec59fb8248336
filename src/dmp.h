// Dump-file reading: a buffered line reader and the field splitter for the
// TAB '|' TAB format of names.dmp and nodes.dmp.
//
// Everything here has internal linkage (an anonymous namespace of inline
// functions): the column reader and the name index builder each include this
// header and get their own copy, and nothing leaks into the exported symbols.
//
// Lines and fields are views (pointer + length) into the reader's buffer. They
// are not NUL-terminated and stay valid only until the next call on the same
// reader.
//
// Error handling: R errors unwind by longjmp, so a reader is a plain struct
// whose release, dmp_reader_close(), is idempotent. Owners run their work
// under R_ExecWithCleanup() with a cleanup that calls dmp_reader_close(), so the
// file is closed and the buffer freed whether the call ends normally, by one
// of our own errors or by an error that R raises (memory, strings).
#ifndef MORVANE_DMP_H
#define MORVANE_DMP_H

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <sys/stat.h>

// R's short aliases (length, error, ...) are macros that break C++ headers
// included after this one; the code uses the Rf_ names.
#ifndef R_NO_REMAP
#define R_NO_REMAP
#endif
#include <R.h>
#include <Rinternals.h>

namespace {

const uint64_t dmp_reader_start_capacity = 1048576;  // 1 MiB

struct dmp_reader {
  FILE *file;         // owned; NULL when closed
  char *buffer;       // owned, R_chk_calloc/R_chk_realloc; NULL when closed
  uint64_t capacity;  // size of buffer; starts at 1 MiB, only doubles
  uint64_t consumed;  // first byte not yet handed out as part of a line
  uint64_t filled;    // bytes of buffer that hold file data
  int at_eof;         // a read returned no bytes
};

// Closes the file and frees the buffer. Safe to call any number of times and
// on a zero-initialised reader that was never opened.
inline void dmp_reader_close(dmp_reader *r) {
  if (r->file != NULL) {
    fclose(r->file);
    r->file = NULL;
  }
  if (r->buffer != NULL) {
    R_chk_free(r->buffer);
    r->buffer = NULL;
  }
}

// Releases the reader, then raises msg. Our own errors always go through
// here so that no error leaves a file open, even without an outer cleanup.
[[noreturn]] inline void dmp_reader_fail(dmp_reader *r, const char *msg) {
  dmp_reader_close(r);
  Rf_error("%s", msg);
}

// Opens the file named by the first element of path. The reader must be
// zero-initialised (or closed). A directory opens fine with fopen() on Linux
// and then reads as an empty file, so it is refused here as well.
inline void dmp_reader_open(dmp_reader *r, SEXP path) {
  const char *name = R_ExpandFileName(Rf_translateChar(STRING_ELT(path, 0)));
  FILE *file = fopen(name, "rb");
  if (file == NULL) Rf_error("cannot open the file");
  struct stat info;
  if (fstat(fileno(file), &info) != 0 || S_ISDIR(info.st_mode)) {
    fclose(file);
    Rf_error("cannot open the file");
  }
  // From here on the file belongs to the reader, so a failing allocation
  // below leaves it to the owner's cleanup.
  r->file = file;
  r->buffer = NULL;
  r->capacity = 0;
  r->consumed = 0;
  r->filled = 0;
  r->at_eof = 0;
  r->buffer = static_cast<char *>(R_chk_calloc(dmp_reader_start_capacity, 1));
  r->capacity = dmp_reader_start_capacity;
}

// Moves the unconsumed tail to the front, grows the buffer when one unfinished
// line fills it, and reads as much as fits. A read of no bytes is the end of
// the file, unless the stream reports an error.
inline void dmp_reader_refill(dmp_reader *r) {
  uint64_t keep = r->filled - r->consumed;
  if (keep > 0 && r->consumed > 0)
    memmove(r->buffer, r->buffer + r->consumed, keep);
  r->filled = keep;
  r->consumed = 0;
  if (r->filled == r->capacity) {
    // R_chk_realloc leaves the old block alone when it fails, so the reader
    // still owns a valid buffer for its cleanup.
    r->buffer = static_cast<char *>(R_chk_realloc(r->buffer, r->capacity * 2));
    r->capacity *= 2;
  }
  size_t got = fread(r->buffer + r->filled, 1, r->capacity - r->filled, r->file);
  r->filled += got;
  if (got == 0) {
    if (ferror(r->file)) dmp_reader_fail(r, "cannot read the file");
    r->at_eof = 1;
  }
}

// Hands out the next line without its LF and trailing CRs; lines that are
// empty after that are skipped. Returns 0 when no line is left.
inline int dmp_reader_next_line(dmp_reader *r, const char **line,
                                uint64_t *length) {
  for (;;) {
    char *start = r->buffer + r->consumed;
    uint64_t avail = r->filled - r->consumed;
    const char *lf =
        avail > 0 ? static_cast<const char *>(memchr(start, '\n', avail)) : NULL;
    uint64_t len;
    if (lf != NULL) {
      len = static_cast<uint64_t>(lf - start);
      r->consumed += len + 1;
    } else if (r->at_eof) {
      if (avail == 0) return 0;
      len = avail;
      r->consumed = r->filled;
    } else {
      dmp_reader_refill(r);
      continue;
    }
    while (len > 0 && start[len - 1] == '\r') len--;
    if (len == 0) continue;
    *line = start;
    *length = len;
    return 1;
  }
}

// Whether the line from p up to end holds a byte other than trailing CRs,
// that is whether dmp_reader_next_line() hands it out.
inline bool dmp_line_has_content(const char *p, const char *end) {
  while (end > p && end[-1] == '\r') end--;
  return end > p;
}

// Counts the lines that dmp_reader_next_line() would still hand out and
// leaves the reader drained, as that loop would. It reads and grows the
// buffer exactly as dmp_reader_next_line() does, but runs through each
// buffer's line ends in one loop instead of one call per line.
inline uint64_t dmp_reader_count_lines(dmp_reader *r) {
  uint64_t count = 0;
  for (;;) {
    const char *p = r->buffer + r->consumed;
    const char *end = r->buffer + r->filled;
    while (p < end) {
      const char *lf = static_cast<const char *>(memchr(p, '\n', static_cast<size_t>(end - p)));
      if (lf == NULL) break;
      count += dmp_line_has_content(p, lf);
      p = lf + 1;
    }
    r->consumed = static_cast<uint64_t>(p - r->buffer);
    if (r->at_eof) {
      count += dmp_line_has_content(p, end);  // a last line without LF
      r->consumed = r->filled;
      return count;
    }
    dmp_reader_refill(r);
  }
}

// Back to the start of the file for another pass; the buffer keeps its size.
// rewind() cannot report failure (a pipe cannot seek), so fseek() does the
// work and a failure is a read error.
inline void dmp_reader_rewind(dmp_reader *r) {
  if (fseek(r->file, 0L, SEEK_SET) != 0) dmp_reader_fail(r, "cannot read the file");
  clearerr(r->file);
  r->consumed = 0;
  r->filled = 0;
  r->at_eof = 0;
}

inline bool dmp_is_blank(char c) { return c == ' ' || c == '\t'; }

// Cuts a line into at most max_fields trimmed fields at each TAB '|' TAB,
// after dropping one trailing TAB '|' terminator. Stores the views in starts
// and lengths and returns how many it stored. An empty field points at the
// position where it ends.
inline int dmp_split_fields(const char *line, uint64_t length, int max_fields,
                            const char **starts, uint64_t *lengths) {
  if (length >= 2 && line[length - 2] == '\t' && line[length - 1] == '|')
    length -= 2;
  if (max_fields <= 0) return 0;
  uint64_t s = 0;
  int k = 0;
  for (;;) {
    // Find the end e of the field that starts at s: the next separator that
    // lies wholly inside the line, or the end of the line.
    uint64_t e = length;
    uint64_t p = s;
    while (p < length) {
      const char *tab = static_cast<const char *>(memchr(line + p, '\t', length - p));
      if (tab == NULL) break;
      uint64_t q = static_cast<uint64_t>(tab - line);
      if (q + 2 < length && line[q + 1] == '|' && line[q + 2] == '\t') {
        e = q;
        break;
      }
      p = q + 1;
    }
    uint64_t a = s;
    while (a < e && dmp_is_blank(line[a])) a++;
    if (a == e) {
      starts[k] = line + e;
      lengths[k] = 0;
    } else {
      uint64_t b = e;
      while (dmp_is_blank(line[b - 1])) b--;  // stops at a: line[a] is not blank
      starts[k] = line + a;
      lengths[k] = b - a;
    }
    k++;
    if (e == length || k == max_fields) return k;
    s = e + 3;  // at most length: a separator ending the line leaves one empty field
  }
}

// Base-10 integer at the start of the n bytes at p, read the way strtol()
// reads it (leading white space, one optional sign, digits) but never past
// the n bytes and saturated to the signed 32-bit range. *end is set past the
// last digit, or to p when there is no number.
inline int32_t dmp_parse_int(const char *p, uint64_t n, const char **end) {
  uint64_t i = 0;
  while (i < n && (p[i] == ' ' || (p[i] >= '\t' && p[i] <= '\r'))) i++;
  bool negative = false;
  if (i < n && (p[i] == '+' || p[i] == '-')) {
    negative = p[i] == '-';
    i++;
  }
  uint64_t first_digit = i;
  // The magnitude stops growing once it passes 2^31, so it cannot overflow.
  const int64_t limit = INT64_C(2147483648);
  int64_t magnitude = 0;
  while (i < n && p[i] >= '0' && p[i] <= '9') {
    if (magnitude <= limit) magnitude = magnitude * 10 + (p[i] - '0');
    i++;
  }
  if (i == first_digit) {
    *end = p;
    return 0;
  }
  *end = p + i;
  if (negative) return magnitude >= limit ? INT32_MIN : static_cast<int32_t>(-magnitude);
  return magnitude >= limit ? INT32_MAX : static_cast<int32_t>(magnitude);
}

}  // namespace

#endif  // MORVANE_DMP_H

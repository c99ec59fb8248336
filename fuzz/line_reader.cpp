// Fuzz target for the dump line reader (dmp_reader_next_line, its refill,
// dmp_reader_count_lines and dmp_reader_rewind).
//
// Input: the first byte picks the buffer's starting capacity (1 to 64 bytes
// instead of 1 MiB, so that compaction and doubling happen on small inputs),
// the rest is the file. The reader is set up by hand on a memory stream, as
// dmp_reader_open would set it up on a file. Its lines are counted with
// dmp_reader_count_lines, then read twice, with a rewind before each pass.
// The count and both passes must match a plain split at LF with trailing CRs
// dropped and empty lines skipped; every view must be non-empty, free of LF,
// without a trailing CR and inside the filled part of the buffer; the buffer
// grows only for a line that fills it.
#include "../src/dmp.h"
#include "reference.h"

#include <cstdlib>
#include <string>
#include <vector>

namespace {

void check(bool ok) { fuzz_check(ok); }

FUZZ_REFERENCE
std::vector<std::string> lines_reference(const uint8_t *p, size_t n, uint64_t *longest) {
  std::vector<std::string> out;
  *longest = 0;
  size_t s = 0;
  while (s < n) {
    size_t e = s;
    while (e < n && p[e] != '\n') e++;
    if (e - s > *longest) *longest = e - s;
    size_t t = e;
    while (t > s && p[t - 1] == '\r') t--;
    if (t > s) out.emplace_back(reinterpret_cast<const char *>(p + s), t - s);
    s = e + 1;
  }
  return out;
}

void read_pass(dmp_reader *r, const std::vector<std::string> &want) {
  size_t i = 0;
  const char *line;
  uint64_t length;
  while (dmp_reader_next_line(r, &line, &length)) {
    check(length > 0);
    check(line >= r->buffer && line + length <= r->buffer + r->filled);
    check(memchr(line, '\n', length) == NULL);
    check(line[length - 1] != '\r');
    check(r->consumed <= r->filled && r->filled <= r->capacity);
    check(i < want.size());
    check(want[i].size() == length && memcmp(want[i].data(), line, length) == 0);
    i++;
  }
  check(i == want.size());
  // Drained: it stays so.
  check(dmp_reader_next_line(r, &line, &length) == 0);
  check(dmp_reader_next_line(r, &line, &length) == 0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1) return 0;
  uint64_t start_capacity = data[0] % 64 + 1;
  const uint8_t *body = data + 1;
  size_t n = size - 1;

  // fmemopen refuses a zero size; an empty file is a temporary file.
  FILE *file;
  char *copy = NULL;
  if (n > 0) {
    copy = static_cast<char *>(malloc(n));
    memcpy(copy, body, n);
    file = fmemopen(copy, n, "rb");
  } else {
    file = tmpfile();
  }
  check(file != NULL);

  dmp_reader r;
  memset(&r, 0, sizeof r);
  r.file = file;
  r.buffer = static_cast<char *>(R_chk_calloc(start_capacity, 1));
  r.capacity = start_capacity;

  uint64_t longest;
  std::vector<std::string> want = lines_reference(body, n, &longest);
  // The buffer doubles only while one unfinished line fills it: it ends as
  // the smallest start * 2^k that is larger than the longest raw line.
  uint64_t expect = start_capacity;
  while (expect <= longest) expect *= 2;

  // The counting pass of the column reader: the same number of lines, the
  // same growth, and the reader left drained.
  check(dmp_reader_count_lines(&r) == want.size());
  check(r.capacity == expect);
  const char *line;
  uint64_t length;
  check(dmp_reader_next_line(&r, &line, &length) == 0);

  for (int pass = 0; pass < 2; pass++) {
    dmp_reader_rewind(&r);
    check(r.consumed == 0 && r.filled == 0 && r.at_eof == 0 && r.capacity == expect);
    read_pass(&r, want);
    check(r.capacity == expect);
  }

  dmp_reader_close(&r);
  check(r.file == NULL && r.buffer == NULL);
  dmp_reader_close(&r);  // idempotent
  free(copy);
  return 0;
}

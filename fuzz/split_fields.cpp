// Fuzz target for dmp_split_fields.
//
// Input: the first byte picks max_fields (-3 to 28), the rest is the line.
// The line sits at the very end of a heap block of its exact size, so any
// read past its last byte is an AddressSanitizer report. The result is
// checked against a byte-at-a-time split written from the format's rules and
// against the splitter's own promises.
#include "../src/dmp.h"
#include "reference.h"

#include <cstdlib>
#include <vector>

namespace {

const int max_slots = 40;
const char *const untouched_start = reinterpret_cast<const char *>(0x1);
const uint64_t untouched_length = UINT64_C(0xDEADBEEF);

bool is_sep(const unsigned char *b, uint64_t n, uint64_t j) {
  return j + 2 < n && b[j] == '\t' && b[j + 1] == '|' && b[j + 2] == '\t';
}

struct field {
  uint64_t start, length;
};

// The plain reading of the rules: drop one trailing TAB '|', cut at every
// TAB '|' TAB from the left, trim spaces and tabs, stop at max_fields.
FUZZ_REFERENCE
std::vector<field> split_reference(const unsigned char *b, uint64_t n, int max_fields) {
  std::vector<field> out;
  if (n >= 2 && b[n - 2] == '\t' && b[n - 1] == '|') n -= 2;
  if (max_fields <= 0) return out;
  uint64_t s = 0, j = 0;
  for (;;) {
    if (!(j == n || is_sep(b, n, j))) {
      j++;
      continue;
    }
    uint64_t a = s, e = j;
    while (a < e && (b[a] == ' ' || b[a] == '\t')) a++;
    while (e > a && (b[e - 1] == ' ' || b[e - 1] == '\t')) e--;
    out.push_back(a == e ? field{j, 0} : field{a, e - a});
    if (j == n || static_cast<int>(out.size()) == max_fields) return out;
    j += 3;
    s = j;
  }
}

void check(bool ok) { fuzz_check(ok); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1) return 0;
  int max_fields = static_cast<int>(data[0] % 32) - 3;
  uint64_t n = size - 1;
  char *line = static_cast<char *>(malloc(n > 0 ? n : 1));
  if (n > 0) memcpy(line, data + 1, n);
  // An empty line is passed as a pointer to a block of one byte that the
  // splitter may not read; ASan cannot see that byte, so point past it.
  const char *view = n > 0 ? line : line + 1;

  const char *starts[max_slots];
  uint64_t lengths[max_slots];
  for (int i = 0; i < max_slots; i++) {
    starts[i] = untouched_start;
    lengths[i] = untouched_length;
  }
  int k = dmp_split_fields(view, n, max_fields, starts, lengths);

  // Counts.
  check(k >= 0);
  if (max_fields <= 0) check(k == 0);
  else check(k >= 1 && k <= max_fields);
  // Entries at or after the count stay as they were.
  for (int i = k; i < max_slots; i++)
    check(starts[i] == untouched_start && lengths[i] == untouched_length);

  uint64_t shortened = n;
  if (n >= 2 && view[n - 2] == '\t' && view[n - 1] == '|') shortened -= 2;
  const unsigned char *b = reinterpret_cast<const unsigned char *>(view);
  uint64_t previous_end = 0;
  for (int i = 0; i < k; i++) {
    // Inside the shortened line, in order, at least a separator apart.
    check(starts[i] >= view && starts[i] <= view + shortened);
    uint64_t a = static_cast<uint64_t>(starts[i] - view);
    check(lengths[i] <= shortened - a);
    if (i > 0) check(a >= previous_end + 3);
    previous_end = a + lengths[i];
    // Trimmed, and no separator inside the field.
    if (lengths[i] > 0) {
      char first = view[a], last = view[a + lengths[i] - 1];
      check(first != ' ' && first != '\t' && last != ' ' && last != '\t');
    }
    for (uint64_t j = a; j + 2 < a + lengths[i]; j++) check(!is_sep(b, shortened, j));
  }

  std::vector<field> want = split_reference(b, n, max_fields);
  check(static_cast<int>(want.size()) == k);
  for (int i = 0; i < k; i++)
    check(static_cast<uint64_t>(starts[i] - view) == want[i].start &&
          lengths[i] == want[i].length);

  free(line);
  return 0;
}

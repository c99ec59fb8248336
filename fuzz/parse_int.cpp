// Fuzz target for dmp_parse_int.
//
// The bytes sit at the very end of a heap block of their exact size, so a
// read past the n bytes is an AddressSanitizer report. The value and the end
// position must match strtol in base 10 on a NUL-terminated copy, with the
// value saturated to the signed 32-bit range. (A NUL byte stops both: it is
// neither white space, sign nor digit.)
#include "../src/dmp.h"
#include "reference.h"

#include <cerrno>
#include <climits>
#include <clocale>
#include <cstdlib>

namespace {

void check(bool ok) { fuzz_check(ok); }

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  setlocale(LC_ALL, "C");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  char *exact = static_cast<char *>(malloc(size > 0 ? size : 1));
  if (size > 0) memcpy(exact, data, size);
  const char *p = size > 0 ? exact : exact + 1;  // nothing readable when empty

  const char *end = NULL;
  int32_t got = dmp_parse_int(p, size, &end);

  char *terminated = static_cast<char *>(malloc(size + 1));
  if (size > 0) memcpy(terminated, data, size);
  terminated[size] = '\0';
  char *want_end;
  errno = 0;
  long want = strtol(terminated, &want_end, 10);
  if (want > INT32_MAX) want = INT32_MAX;
  if (want < INT32_MIN) want = INT32_MIN;

  check(got == static_cast<int32_t>(want));
  check(end == p + (want_end - terminated));
  check(end >= p && end <= p + size);

  free(terminated);
  free(exact);
  return 0;
}

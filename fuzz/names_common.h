// Shared by the name order fuzz targets: the name order code itself (the
// header that the name index includes), a pool built from the fuzz input,
// and the plain reading of name order to check against.
#include "../src/name_order.h"
#include "reference.h"

#include <cstdlib>
#include <vector>

namespace fuzz {

inline void check(bool ok) { fuzz_check(ok); }

// The input cut at NUL bytes into at most max_names names, each stored with
// a NUL in an exact-size pool (so ASan sees any read past the last NUL).
struct pool_names {
  unsigned char *pool;
  std::vector<name_entry> entries;
};

FUZZ_REFERENCE pool_names pool_from_input(const uint8_t *data, size_t size, size_t max_names) {
  pool_names p;
  size_t used = 0;
  for (size_t s = 0; s <= size && p.entries.size() < max_names;) {
    size_t e = s;
    while (e < size && data[e] != 0) e++;
    used = e + 1;
    name_entry x = {};
    x.offset = s;
    p.entries.push_back(x);
    s = e + 1;
  }
  p.pool = static_cast<unsigned char *>(malloc(used));
  if (used > 1) memcpy(p.pool, data, used - 1);
  p.pool[used - 1] = 0;
  // The keys as the build makes them, from the name's bytes and length.
  for (size_t i = 0; i < p.entries.size(); i++) {
    name_entry &x = p.entries[i];
    uint64_t end = i + 1 < p.entries.size() ? p.entries[i + 1].offset - 1 : used - 1;
    name_keys_set_bytes(&x, p.pool + x.offset, end - x.offset);
    x.tax_id = static_cast<int32_t>(x.offset);
  }
  return p;
}

FUZZ_REFERENCE unsigned ref_fold(unsigned char c) { return c >= 'A' && c <= 'Z' ? c + 32u : c; }

// Name order of two NUL-terminated texts: -1, 0 or 1, and the difference of
// the deciding folded bytes in *diff.
FUZZ_REFERENCE int ref_text_order(const unsigned char *x, const unsigned char *y, int *diff) {
  size_t i = 0;
  while (ref_fold(x[i]) == ref_fold(y[i]) && x[i] != 0) i++;
  *diff = static_cast<int>(ref_fold(x[i])) - static_cast<int>(ref_fold(y[i]));
  return (*diff > 0) - (*diff < 0);
}

FUZZ_REFERENCE int ref_entry_order(const unsigned char *pool, const name_entry &a,
                                   const name_entry &b) {
  int diff;
  int r = ref_text_order(pool + a.offset, pool + b.offset, &diff);
  if (r != 0) return r;
  return (a.offset > b.offset) - (a.offset < b.offset);
}

inline int sign(int x) { return (x > 0) - (x < 0); }

}  // namespace fuzz

// Fuzz target for name order: name_entry_compare and the sort of the name
// index built on it.
//
// Input: names separated by NUL bytes, pooled as the index pools them. The
// comparison must agree with a plain byte-by-byte reading of name order
// (folding A-Z only, unsigned bytes, the NUL as 0, ties by pool offset), give
// the difference of the deciding folded bytes, be antisymmetric and
// transitive, and give 0 only for an entry with itself. The sort must put the
// entries in exactly that order.
#include "names_common.h"

#include <algorithm>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  using namespace fuzz;
  pool_names p = pool_from_input(data, size, 1024);
  const std::vector<name_entry> &e = p.entries;
  const size_t n = e.size();

  // Pairs and triples among the first names.
  const size_t k = std::min<size_t>(n, 12);
  for (size_t i = 0; i < k; i++) {
    for (size_t j = 0; j < k; j++) {
      int c = name_entry_compare(p.pool, e[i], e[j]);
      int back = name_entry_compare(p.pool, e[j], e[i]);
      check(sign(c) == -sign(back));
      check((c == 0) == (i == j));
      check(sign(c) == ref_entry_order(p.pool, e[i], e[j]));
      int diff;
      if (ref_text_order(p.pool + e[i].offset, p.pool + e[j].offset, &diff) != 0)
        check(c == diff);
      else if (i != j)
        check(c == (e[i].offset < e[j].offset ? -1 : 1));
      for (size_t l = 0; l < k; l++) {
        if (c < 0 && name_entry_compare(p.pool, e[j], e[l]) < 0)
          check(name_entry_compare(p.pool, e[i], e[l]) < 0);
      }
    }
  }

  // The sort: every entry once, each one before the next in the order. The
  // order is total, so that fixes the result.
  std::vector<name_entry> sorted = e;
  name_sort_pool texts = {p.pool};
  name_sort_radix(sorted.data(), sorted.size(), texts, 56, 0);
  check(sorted.size() == n);
  std::vector<char> seen(size + 1, 0);
  for (size_t i = 0; i < n; i++) {
    check(sorted[i].offset <= size && !seen[sorted[i].offset]);
    check(sorted[i].tax_id == static_cast<int32_t>(sorted[i].offset));
    seen[sorted[i].offset] = 1;
    if (i > 0) check(ref_entry_order(p.pool, sorted[i - 1], sorted[i]) < 0);
  }

  free(p.pool);
  return 0;
}

// Fuzz target for the name lookup: the binary searches and the galloping
// searches over a sorted name list.
//
// Input: names separated by NUL bytes, pooled and sorted as the name index
// does it. Sixteen of the names are looked up, each also with its letter case
// swapped, one byte shorter and one byte longer. The equal range must be
// exactly the names equal to the query in name order (a linear scan), and
// the galloping searches, started anywhere on the right side of the answer,
// must find the same bound.
#include "names_common.h"

#include <string>

namespace {

using fuzz::check;

const unsigned char *as_text(const std::string &s) {
  return reinterpret_cast<const unsigned char *>(s.c_str());
}

// The plain answer: the first name not below q and the first above it.
FUZZ_REFERENCE void scan_bounds(const name_search &s, const unsigned char *q, int64_t *lower,
                                int64_t *upper) {
  *lower = *upper = 0;
  for (int64_t i = 0; i < s.n; i++) {
    int diff;
    int r = fuzz::ref_text_order(s.pool + s.offsets[i], q, &diff);
    if (r < 0) *lower = i + 1;
    if (r <= 0) *upper = i + 1;
  }
}

void check_query(const name_search &s, const unsigned char *q, uint64_t seed) {
  int64_t lower, upper;
  scan_bounds(s, q, &lower, &upper);
  check(name_search_bisect(s, q, 0, 0, s.n) == lower);
  check(name_search_bisect(s, q, 1, 0, s.n) == upper);
  int first = -1, last = -1;
  bool found = name_search_range(s, q, lower, &first, &last);
  check(found == (upper > lower));
  if (found)
    check(first == lower + 1 && last == upper);
  else
    check(first == -1 && last == -1);  // left alone
  // Galloping up from any start at or below the bound, down from any start at
  // or above it.
  int64_t from = lower > 0 ? static_cast<int64_t>(seed % static_cast<uint64_t>(lower + 1)) : 0;
  check(name_search_gallop(s, q, 0, from) == lower);
  int64_t to = lower + static_cast<int64_t>(seed % static_cast<uint64_t>(s.n - lower + 1));
  check(name_search_gallop_down(s, q, 0, to) == lower);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  fuzz::pool_names p = fuzz::pool_from_input(data, size, 1024);
  std::vector<name_entry> &e = p.entries;
  name_sort_pool texts = {p.pool};
  name_sort_radix(e.data(), e.size(), texts, 56, 0);
  std::vector<int> offsets(e.size());
  for (size_t i = 0; i < e.size(); i++) offsets[i] = static_cast<int>(e[i].offset);
  name_search s = {p.pool, offsets.data(), static_cast<int64_t>(offsets.size())};

  uint64_t seed = size * 2654435761u;
  // Sixteen names spread over the sorted list, each with its variants.
  const size_t step = e.size() / 16 + 1;
  for (size_t i = 0; i < e.size(); i += step) {
    const unsigned char *name = p.pool + e[i].offset;
    std::string q(reinterpret_cast<const char *>(name));
    check_query(s, as_text(q), seed += 0x9E3779B97F4A7C15u);
    std::string swapped = q;
    for (char &c : swapped)
      if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) c ^= 0x20;
    check_query(s, as_text(swapped), seed += 0x9E3779B97F4A7C15u);
    if (!q.empty()) check_query(s, as_text(q.substr(0, q.size() - 1)), seed += 7);
    check_query(s, as_text(q + "a"), seed += 11);
  }
  check_query(s, as_text(std::string()), seed);
  free(p.pool);
  return 0;
}

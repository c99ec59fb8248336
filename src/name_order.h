// The name order: how the name index sorts its names and how lookups
// compare queries with them. Folding, the prefix keys, the comparison, the
// radix sort, and the binary and galloping searches over a sorted list.
//
// Two names compare byte by byte from their first bytes, each up to and
// including its terminating NUL: bytes 'A'-'Z' fold to 'a'-'z' and nothing
// else changes (no locale, no byte of 0x80 or above), the folded bytes
// compare as unsigned values, and the NUL takes part as 0, so a name that
// begins a longer one comes first. Equal names of the index go in pool offset
// order, which is file order.
//
// Plain C++ over NUL-terminated byte texts, free of R's API, so that the
// fuzz targets test exactly this code without R. Everything has internal
// linkage (an anonymous namespace), like dmp.h.
#ifndef MORVANE_NAME_ORDER_H
#define MORVANE_NAME_ORDER_H

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace {

inline unsigned name_fold(unsigned char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<unsigned>(c) + 0x20u : c;
}

// Name order of two NUL-terminated texts: the difference of the first two
// folded bytes that differ, or 0 when both end at the same position.
inline int name_compare_text(const unsigned char *x, const unsigned char *y) {
  for (;; x++, y++) {
    unsigned a = name_fold(*x);
    unsigned b = name_fold(*y);
    if (a != b) return static_cast<int>(a) - static_cast<int>(b);
    if (a == 0) return 0;
  }
}

// The first eight folded bytes of a NUL-terminated text packed big-endian,
// zero from the NUL on. Comparing two of these as unsigned integers compares
// the texts over their first eight bytes in name order. The low byte is not
// zero exactly when the text goes on past eight bytes.
inline uint64_t name_prefix(const unsigned char *s) {
  uint64_t key = 0;
  for (int i = 0; i < 8 && s[i] != 0; i++)
    key |= static_cast<uint64_t>(name_fold(s[i])) << (56 - 8 * i);
  return key;
}

// The same for a text of n bytes that need not end in a NUL (a NUL inside
// ends it all the same). Eight bytes or more are folded all at once.
inline uint64_t name_prefix_bytes(const unsigned char *p, uint64_t n) {
  const uint64_t ones = UINT64_C(0x0101010101010101);
  const uint64_t highs = UINT64_C(0x8080808080808080);
  if (n >= 8) {
    uint64_t w;
    memcpy(&w, p, 8);
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    w = __builtin_bswap64(w);  // the first byte at the top
#endif
    if (((w - ones) & ~w & highs) == 0) {  // no NUL among the eight
      // Per byte c below 0x80: c + 0x3F reaches 0x80 from 'A' on, c + 0x25
      // from '[' on; no sum carries into the next byte.
      uint64_t low7 = w & ~highs;
      uint64_t upper = ((low7 + ones * 0x3F) & ~(low7 + ones * 0x25)) & ~w & highs;
      return w | (upper >> 2);  // 0x80 >> 2 is the 0x20 between 'A' and 'a'
    }
  }
  uint64_t key = 0;
  for (uint64_t i = 0; i < 8 && i < n && p[i] != 0; i++)
    key |= static_cast<uint64_t>(name_fold(p[i])) << (56 - 8 * i);
  return key;
}

// Difference of the deciding folded bytes of two unequal prefixes.
inline int name_prefix_difference(uint64_t a, uint64_t b) {
  int shift = (63 - __builtin_clzll(a ^ b)) & ~7;
  return static_cast<int>((a >> shift) & 0xff) - static_cast<int>((b >> shift) & 0xff);
}

// One kept name. prefix and next are sort keys, not part of the index: when
// the entry is made they hold the folded bytes 0-7 and 8-15 of the name
// (name_prefix()), so that most comparisons of the sort never reach into the
// pool. While the sort works on a group of names that share their start it
// overwrites prefix with the bytes that follow the shared ones.
struct name_entry {
  uint64_t offset;      // pool offset of the first byte
  int32_t tax_id;
  int32_t scientific;   // 0 or 1
  uint64_t prefix;
  uint64_t next;
};

// The keys of a text of n bytes: its first sixteen bytes as two prefixes,
// the second one zero when the text ends within the first eight bytes.
template <class Record>
inline void name_keys_set_bytes(Record *r, const unsigned char *text, uint64_t n) {
  r->prefix = name_prefix_bytes(text, n);
  r->next = (r->prefix & 0xff) != 0 ? name_prefix_bytes(text + 8, n - 8) : 0;
}

// ---------------------------------------------------------------------------
// Sorting by name order.
//
// An in-place MSD radix sort on the keys kept in the records: a comparison
// sort would reach into the pool, at a random place, in most comparisons. A
// group whose keys are all equal and go on moves on to the bytes after the
// ones it shares; a group whose names end together holds equal names, which
// go in their tie order. Small groups are finished by insertion sort with the
// full comparison. It sorts the entries of the index and, in a lookup, the
// query texts (without a tie order).
//
// What the sort expects of its records and of their texts, for every
// name_sort_radix<Record, Texts>(records, n, texts, 56, 0):
//
//   Record, a plain struct that is copied by assignment, with at least
//     uint64_t prefix;   folded bytes 0-7 of the record's text, packed as
//                        name_prefix() packs them; the sort overwrites it
//     uint64_t next;     folded bytes 8-15 (0 when the text ends within
//                        bytes 0-7); name_keys_set_bytes() sets both
//
//   Texts, an object the sort passes around by reference, with
//     const unsigned char *text(const Record &) const;
//                        the record's text, ending in a NUL, readable for
//                        the whole sort
//     static const bool has_tie;
//                        whether records with equal texts have an order
//     static int tie(const Record &, const Record &);
//                        that order, negative, 0 or positive (0 when none)
//     int compare_from(const Record &, const Record &, uint64_t from) const;
//                        name order of the two texts from byte `from` on,
//                        which both are known to reach, then tie()
//
// name_sort_pool below gives them for the entries of the index,
// name_query_texts in names.cpp for the queries of a lookup.

// Equal names go in pool offset order, which is file order.
inline int name_offset_order(const name_entry &a, const name_entry &b) {
  return a.offset < b.offset ? -1 : (a.offset > b.offset ? 1 : 0);
}

// The comparison that defines the order of the sorted list: name order, then
// pool offset, so that equal names keep file order and only an entry equals
// itself. from skips a start that both names are known to share (0 compares
// them whole). The sort gets the same order mostly from the keys of the
// entries, and calls this when the keys cannot tell.
inline int name_entry_compare(const unsigned char *pool, const name_entry &a,
                              const name_entry &b, uint64_t from = 0) {
  int r = name_compare_text(pool + a.offset + from, pool + b.offset + from);
  if (r != 0) return r;
  return name_offset_order(a, b);
}

// Where the texts of the records are, and how they compare.
struct name_sort_pool {
  const unsigned char *pool;
  static const bool has_tie = true;
  const unsigned char *text(const name_entry &e) const { return pool + e.offset; }
  static int tie(const name_entry &a, const name_entry &b) { return name_offset_order(a, b); }
  int compare_from(const name_entry &a, const name_entry &b, uint64_t from) const {
    return name_entry_compare(pool, a, b, from);
  }
};

// Compares two records whose texts agree on their first skip bytes and whose
// prefixes hold the folded bytes from skip on (and, at skip 0, whose next
// keys hold bytes 8-15).
template <class Record, class Texts>
inline int name_record_compare(const Texts &t, const Record &a, const Record &b,
                               uint64_t skip) {
  if (a.prefix != b.prefix) return name_prefix_difference(a.prefix, b.prefix);
  if ((a.prefix & 0xff) == 0) return Texts::tie(a, b);
  uint64_t from = skip + 8;
  if (skip == 0) {
    if (a.next != b.next) return name_prefix_difference(a.next, b.next);
    if ((a.next & 0xff) == 0) return Texts::tie(a, b);
    from = 16;
  }
  return t.compare_from(a, b, from);
}

const uint64_t name_sort_small = 32;

template <class Record, class Texts>
void name_sort_insertion(Record *a, uint64_t n, const Texts &t, uint64_t skip) {
  for (uint64_t i = 1; i < n; i++) {
    Record x = a[i];
    uint64_t j = i;
    while (j > 0 && name_record_compare(t, x, a[j - 1], skip) < 0) {
      a[j] = a[j - 1];
      j--;
    }
    a[j] = x;
  }
}

template <class Record, class Texts>
void name_sort_ties(Record *a, uint64_t n, const Texts &) {
  if (!Texts::has_tie || n < 2) return;
  std::sort(a, a + n, [](const Record &x, const Record &y) { return Texts::tie(x, y) < 0; });
}

// For a group whose prefixes are all equal and go on past their eight bytes:
// moves skip on past these bytes and every further byte that the whole group
// shares, and gives the records the prefixes from there. Returns 0, leaving
// the prefixes alone, when the texts are equal to the end. At skip 0 the next
// keys hold the bytes; later the pool is read, and jumping over all shared
// bytes at once keeps long names that many records share from costing one
// pass over the group per eight bytes.
template <class Record, class Texts>
int name_sort_advance(Record *a, uint64_t n, const Texts &t, uint64_t *skip) {
  if (*skip == 0) {
    for (uint64_t i = 0; i < n; i++) a[i].prefix = a[i].next;
    *skip = 8;
    return 1;
  }
  *skip += 8;
  const unsigned char *first = t.text(a[0]) + *skip;
  uint64_t shared = UINT64_MAX;
  for (uint64_t i = 1; i < n && shared > 0; i++) {
    if (i + 8 < n) __builtin_prefetch(t.text(a[i + 8]) + *skip);
    const unsigned char *x = t.text(a[i]) + *skip;
    uint64_t j = 0;
    while (j < shared && first[j] != 0 && name_fold(first[j]) == name_fold(x[j])) j++;
    if (j < shared && first[j] == 0 && x[j] == 0) continue;  // equal to the end
    shared = j;
  }
  if (shared == UINT64_MAX) return 0;
  *skip += shared;
  for (uint64_t i = 0; i < n; i++) {
    if (i + 8 < n) __builtin_prefetch(t.text(a[i + 8]) + *skip);
    a[i].prefix = name_prefix(t.text(a[i]) + *skip);
  }
  return 1;
}

template <class Record, class Texts>
void name_sort_radix(Record *a, uint64_t n, const Texts &t, int shift, uint64_t skip);

// Sorts one bucket whose records share the byte `byte` at `shift`.
template <class Record, class Texts>
void name_sort_bucket(Record *a, uint64_t n, const Texts &t, unsigned byte, int shift,
                      uint64_t skip) {
  if (n < 2) return;
  if (byte == 0) {
    name_sort_ties(a, n, t);
  } else if (shift == 0) {
    if (name_sort_advance(a, n, t, &skip))
      name_sort_radix(a, n, t, 56, skip);
    else
      name_sort_ties(a, n, t);
  } else {
    name_sort_radix(a, n, t, shift - 8, skip);
  }
}

// Sorts records that agree on their first skip bytes and on the prefix bytes
// above shift. Recursion goes only into buckets other than the largest, each
// at most half as big, so its depth stays below 64 whatever the names.
template <class Record, class Texts>
void name_sort_radix(Record *a, uint64_t n, const Texts &t, int shift, uint64_t skip) {
  for (;;) {
    if (n < 2) return;
    bool small = n < name_sort_small;
    uint64_t count[256];
    unsigned largest = 0, low = 0, high = 255;  // the buckets in use lie in low to high
    if (!small) {
      memset(count, 0, sizeof count);
      for (uint64_t i = 0; i < n; i++) count[(a[i].prefix >> shift) & 0xff]++;
      while (count[low] == 0) low++;
      while (count[high] == 0) high--;
      largest = low;
      for (unsigned b = low + 1; b <= high; b++)
        if (count[b] > count[largest]) largest = b;
    }

    if (small || count[largest] == n) {
      // A small group, or one bucket: names that share a long start, such as
      // a genus. Rather than one pass per shared byte, find the first byte in
      // which any prefix differs from the first one. A small group whose
      // prefixes are all equal moves on as well, so that insertion sort never
      // compares long shared starts over and over.
      uint64_t differ = 0;
      for (uint64_t i = 1; i < n; i++) differ |= a[i].prefix ^ a[0].prefix;
      if (differ != 0 && small) {
        name_sort_insertion(a, n, t, skip);
        return;
      }
      if (differ != 0) {
        shift = (63 - __builtin_clzll(differ)) & ~7;
        continue;
      }
      if ((a[0].prefix & 0xff) == 0 || !name_sort_advance(a, n, t, &skip)) {
        name_sort_ties(a, n, t);  // the names end together
        return;
      }
      shift = 56;
      continue;
    }

    uint64_t next[256], end[256];
    unsigned open[256];  // buckets with records that are not in place yet
    int n_open = 0;
    uint64_t sum = 0;
    for (unsigned b = low; b <= high; b++) {
      next[b] = sum;
      sum += count[b];
      end[b] = sum;
      if (count[b] > 0) open[n_open++] = b;
    }
    // In rounds, every record not yet in place goes to the next free slot of
    // its bucket and takes the record there in exchange. Unlike following one
    // cycle of exchanges at a time, the records of a round are independent of
    // each other, so that their cache misses overlap. When a single bucket
    // has records left, they belong there.
    while (n_open > 1) {
      int kept = 0;
      for (int r = 0; r < n_open; r++) {
        unsigned b = open[r];
        for (uint64_t i = next[b], stop = end[b]; i < stop; i++) {
          uint64_t d = next[(a[i].prefix >> shift) & 0xff]++;
          Record x = a[i];
          a[i] = a[d];
          a[d] = x;
        }
        if (next[b] != end[b]) open[kept++] = b;
      }
      n_open = kept;
    }
    uint64_t start = 0, largest_start = 0;
    for (unsigned b = low; b <= high; b++) {
      if (b == largest)
        largest_start = start;
      else
        name_sort_bucket(a + start, count[b], t, b, shift, skip);
      start += count[b];
    }

    // Go on with the largest bucket in this frame.
    a += largest_start;
    n = count[largest];
    if (largest == 0) {
      name_sort_ties(a, n, t);
      return;
    }
    if (shift > 0) {
      shift -= 8;
    } else if (name_sort_advance(a, n, t, &skip)) {
      shift = 56;
    } else {
      name_sort_ties(a, n, t);
      return;
    }
  }
}

// ---------------------------------------------------------------------------
// Searching a list of pool offsets sorted in name order.

struct name_search {
  const unsigned char *pool;
  const int *offsets;
  int64_t n;
};

inline int name_search_compare(const name_search &s, int64_t i, const unsigned char *q) {
  return name_compare_text(s.pool + s.offsets[i], q);
}

// The first position in [lo, hi) whose name compares with q at or above
// limit (0: not below q, 1: above q), or hi. Names before lo are known to be
// below the limit, names from hi on at or above it.
inline int64_t name_search_bisect(const name_search &s, const unsigned char *q, int limit,
                                  int64_t lo, int64_t hi) {
  while (lo < hi) {
    int64_t mid = lo + (hi - lo) / 2;
    if (name_search_compare(s, mid, q) < limit)
      lo = mid + 1;
    else
      hi = mid;
  }
  return lo;
}

// The same position searched upwards from lo by steps that double, for a
// position known to lie near lo: O(log d) comparisons for a distance d.
inline int64_t name_search_gallop(const name_search &s, const unsigned char *q, int limit,
                                  int64_t lo) {
  int64_t step = 1;
  int64_t hi = lo;
  while (hi < s.n && name_search_compare(s, hi, q) < limit) {
    lo = hi + 1;
    hi = lo + step;
    step *= 2;
  }
  if (hi > s.n) hi = s.n;
  return name_search_bisect(s, q, limit, lo, hi);
}

// The same position searched downwards from hi, which lies at or above it.
inline int64_t name_search_gallop_down(const name_search &s, const unsigned char *q,
                                       int limit, int64_t hi) {
  int64_t step = 1;
  int64_t lo = 0;
  while (hi >= step) {
    int64_t probe = hi - step;
    if (name_search_compare(s, probe, q) < limit) {
      lo = probe + 1;
      break;
    }
    hi = probe;
    step *= 2;
  }
  return name_search_bisect(s, q, limit, lo, hi);
}

// The equal range that starts at lo (the lower bound of q) as 1-based
// positions in *first and *last; false, leaving both alone, when no name
// equals q. Most ranges are short, so the upper bound gallops.
inline bool name_search_range(const name_search &s, const unsigned char *q, int64_t lo,
                              int *first, int *last) {
  if (lo >= s.n || name_search_compare(s, lo, q) != 0) return false;
  int64_t hi = name_search_gallop(s, q, 1, lo + 1);
  *first = static_cast<int>(lo + 1);
  *last = static_cast<int>(hi);
  return true;
}

}  // namespace

#endif  // MORVANE_NAME_ORDER_H

// Name index: building it from names.dmp, looking names up, reading them back.
//
// The index keeps every kept name once in a byte pool (each followed by a NUL)
// and refers to names by their pool offset. Names made only of ASCII bytes are
// sorted in name order: bytes compared as unsigned values after folding 'A'-'Z'
// to 'a'-'z' and nothing else, the NUL taking part as 0, equal names in pool
// offset (file) order. Lookups compare a query with the pool names by the same
// rule, so that the equal range of a query is one run of the sorted list.
#include "dmp.h"

#include "morvane.h"
#include "vector_heap.h"

#include <algorithm>

namespace {

const uint64_t name_pool_start_capacity = 1048576;  // 1 MiB
const uint64_t name_list_start_capacity = 1024;     // entries
// Offsets go to R as integers, so the pool may hold at most this many bytes.
const uint64_t name_pool_max_length = 2147483647;
// The vector heap room that one string of the pool takes, about: its bytes
// and NUL rounded up to R's small vector sizes, for names of average length.
const uint64_t name_string_room = 64;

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

struct name_list {
  name_entry *entries;  // R_chk_calloc/R_chk_realloc; NULL when released
  uint64_t count;
  uint64_t capacity;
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
// go in offset order. Small groups are finished by insertion sort with the
// full comparison. The same sort orders query texts (without the tie-break)
// in a lookup.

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
// Building the index.

// Everything the build owns. Zero-initialised; name_build_release() frees
// whatever is held and may run any number of times.
struct name_build {
  SEXP path;
  SEXP skip_classes;
  dmp_reader reader;
  unsigned char *pool;  // R_chk_calloc/R_chk_realloc; NULL when released
  uint64_t pool_used;
  uint64_t pool_capacity;
  name_list ascii;
  name_list other;
};

void name_list_release(name_list *list) {
  if (list->entries != NULL) {
    R_chk_free(list->entries);
    list->entries = NULL;
  }
}

void name_build_release(void *data) {
  name_build *b = static_cast<name_build *>(data);
  dmp_reader_close(&b->reader);
  if (b->pool != NULL) {
    R_chk_free(b->pool);
    b->pool = NULL;
  }
  name_list_release(&b->ascii);
  name_list_release(&b->other);
}

void name_list_open(name_list *list) {
  list->entries = static_cast<name_entry *>(
      R_chk_calloc(name_list_start_capacity, sizeof(name_entry)));
  list->count = 0;
  list->capacity = name_list_start_capacity;
}

inline void name_list_append(name_list *list, const name_entry &e) {
  if (list->count == list->capacity) {
    // R_chk_realloc keeps the old block when it fails: the list stays valid
    // for the cleanup.
    list->entries = static_cast<name_entry *>(
        R_chk_realloc(list->entries, 2 * list->capacity * sizeof(name_entry)));
    list->capacity *= 2;
  }
  list->entries[list->count++] = e;
}

// Stores the three columns of a list at positions first to first + 2 of the
// protected result. The columns are written straight into the R vectors, not
// gathered in scratch arrays first, which keeps the build's peak memory one
// copy of them lower.
void name_list_store(SEXP result, int first, const name_list *list) {
  R_xlen_t n = static_cast<R_xlen_t>(list->count);
  int32_t *column[3];
  for (int j = 0; j < 3; j++) {
    SET_VECTOR_ELT(result, first + j, Rf_allocVector(INTSXP, n));
    column[j] = INTEGER(VECTOR_ELT(result, first + j));
  }
  const name_entry *e = list->entries;
  for (R_xlen_t i = 0; i < n; i++) {
    column[0][i] = e[i].tax_id;
    column[1][i] = e[i].scientific;
    column[2][i] = static_cast<int32_t>(e[i].offset);  // < 2^31 by the size limit
  }
}

SEXP name_build_run(void *data) {
  name_build *b = static_cast<name_build *>(data);
  dmp_reader_open(&b->reader, b->path);
  b->pool = static_cast<unsigned char *>(R_chk_calloc(name_pool_start_capacity, 1));
  b->pool_capacity = name_pool_start_capacity;
  name_list_open(&b->ascii);
  name_list_open(&b->other);

  // The classes to leave out, as the bytes R stores for them. Reading them
  // can raise an R error (a vector that is not character): the cleanup
  // releases what is open by now.
  int n_skip = LENGTH(b->skip_classes);
  const char **skip_text = reinterpret_cast<const char **>(R_alloc(n_skip + 1, sizeof(char *)));
  uint64_t *skip_length = reinterpret_cast<uint64_t *>(R_alloc(n_skip + 1, sizeof(uint64_t)));
  for (int i = 0; i < n_skip; i++) {
    SEXP s = STRING_ELT(b->skip_classes, i);
    skip_text[i] = R_CHAR(s);
    skip_length[i] = static_cast<uint64_t>(LENGTH(s));
  }

  const char *line;
  uint64_t length;
  const char *field[4];
  uint64_t field_length[4];
  while (dmp_reader_next_line(&b->reader, &line, &length)) {
    if (dmp_split_fields(line, length, 4, field, field_length) < 4) continue;
    bool skipped = false;
    for (int i = 0; i < n_skip && !skipped; i++)
      skipped = skip_length[i] == field_length[3] &&
                memcmp(skip_text[i], field[3], field_length[3]) == 0;
    if (skipped) continue;

    uint64_t name_length = field_length[1];
    uint64_t need = b->pool_used + name_length + 1;
    if (need > b->pool_capacity) {
      uint64_t capacity = b->pool_capacity;
      while (capacity < need) capacity *= 2;
      b->pool = static_cast<unsigned char *>(R_chk_realloc(b->pool, capacity));
      b->pool_capacity = capacity;
    }

    const char *end;
    name_entry e;
    e.offset = b->pool_used;
    e.tax_id = dmp_parse_int(field[0], field_length[0], &end);
    e.scientific = field_length[3] == 15 && memcmp(field[3], "scientific name", 15) == 0;
    // The keys and the ASCII test read the field, not the pool's fresh copy,
    // whose bytes are still on their way to memory.
    const unsigned char *text = reinterpret_cast<const unsigned char *>(field[1]);
    unsigned char *name = b->pool + b->pool_used;
    if (name_length > 0) memcpy(name, text, name_length);
    name[name_length] = 0;
    name_keys_set_bytes(&e, text, name_length);
    unsigned char high = 0;
    for (uint64_t i = 0; i < name_length; i++) high |= text[i];
    name_list_append((high & 0x80) ? &b->other : &b->ascii, e);
    b->pool_used = need;
  }
  dmp_reader_close(&b->reader);

  if (b->pool_used > name_pool_max_length) {
    name_build_release(b);
    Rf_error("names.dmp is too large to index");
  }

  name_sort_pool texts = {b->pool};
  name_sort_radix(b->ascii.entries, b->ascii.count, texts, 56, 0);

  // Each buffer is released as soon as its data is in R, so that the build
  // never holds the entries, the pool and all their R copies at once.
  SEXP result = Rf_protect(Rf_allocVector(VECSXP, 7));
  name_list_store(result, 0, &b->ascii);
  name_list_release(&b->ascii);
  SET_VECTOR_ELT(result, 3, Rf_allocVector(RAWSXP, static_cast<R_xlen_t>(b->pool_used)));
  if (b->pool_used > 0) memcpy(RAW(VECTOR_ELT(result, 3)), b->pool, b->pool_used);
  R_chk_free(b->pool);
  b->pool = NULL;
  name_list_store(result, 4, &b->other);
  name_list_release(&b->other);
  Rf_unprotect(1);
  return result;
}

// ---------------------------------------------------------------------------
// Lookup.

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

// Stores the equal range that starts at lo (the lower bound of q) as 1-based
// positions, or NA. Most ranges are short, so the upper bound gallops.
inline void name_search_store(const name_search &s, const unsigned char *q, int64_t lo,
                              int *first, int *last) {
  if (lo < s.n && name_search_compare(s, lo, q) == 0) {
    int64_t hi = name_search_gallop(s, q, 1, lo + 1);
    *first = static_cast<int>(lo + 1);
    *last = static_cast<int>(hi);
  } else {
    *first = R_NaInt;
    *last = R_NaInt;
  }
}

struct name_query {
  uint64_t prefix;
  uint64_t next;
  const unsigned char *text;
  uint64_t index;  // position in the queries
};

struct name_query_texts {
  static const bool has_tie = false;
  const unsigned char *text(const name_query &q) const { return q.text; }
  static int tie(const name_query &, const name_query &) { return 0; }
  int compare_from(const name_query &a, const name_query &b, uint64_t from) const {
    return name_compare_text(a.text + from, b.text + from);
  }
};

// Prefetches the names that a gallop upwards from position from will probe
// first, so that their cache misses overlap instead of coming one by one.
inline void name_search_prefetch(const name_search &s, int64_t from) {
  int64_t step = 1;
  for (int i = 0; i < 8 && from < s.n; i++) {
    __builtin_prefetch(s.pool + s.offsets[from]);
    from += step + 1;
    step *= 2;
  }
}

// From this many queries on, the queries are sorted first and searched in
// name order, each from the lower bound of the one before: the searches then
// walk the index in one direction, and the names just ahead of the walk can
// be fetched before they are compared. The pool is in file order, so every
// name that a search looks at is otherwise a cache miss.
const R_xlen_t name_search_batch = 4096;
const int64_t name_search_window = 128;  // names fetched ahead of the walk

}  // namespace

extern "C" attribute_visible SEXP morvane_dmp_names(SEXP path, SEXP skip_classes) {
  name_build b;
  memset(&b, 0, sizeof b);
  b.path = path;
  b.skip_classes = skip_classes;
  return R_ExecWithCleanup(name_build_run, &b, name_build_release, &b);
}

extern "C" attribute_visible SEXP morvane_find_names(SEXP pool, SEXP offsets, SEXP queries) {
  name_search s;
  s.pool = RAW(pool);
  s.offsets = INTEGER(offsets);
  s.n = static_cast<int64_t>(XLENGTH(offsets));
  R_xlen_t m = XLENGTH(queries);
  SEXP first = Rf_protect(Rf_allocVector(INTSXP, m));
  SEXP last = Rf_protect(Rf_allocVector(INTSXP, m));
  int *f = INTEGER(first);
  int *l = INTEGER(last);

  // A missing query finds nothing, and neither does one with a byte of 0x80
  // or above: the sorted names hold no such byte.
  name_query *order = NULL;
  R_xlen_t n_order = 0;
  if (m >= name_search_batch)
    order = reinterpret_cast<name_query *>(R_alloc(m, sizeof(name_query)));
  for (R_xlen_t k = 0; k < m; k++) {
    SEXP q = STRING_ELT(queries, k);
    const unsigned char *t = reinterpret_cast<const unsigned char *>(R_CHAR(q));
    unsigned char high = 0;
    uint64_t length = 0;
    if (q != NA_STRING) {
      length = static_cast<uint64_t>(LENGTH(q));
      for (uint64_t i = 0; i < length; i++) high |= t[i];
    }
    if (q == NA_STRING || (high & 0x80)) {
      f[k] = R_NaInt;
      l[k] = R_NaInt;
    } else if (order != NULL) {
      name_query *r = &order[n_order++];
      name_keys_set_bytes(r, t, length);
      r->text = t;
      r->index = static_cast<uint64_t>(k);
    } else {
      name_search_store(s, t, name_search_bisect(s, t, 0, 0, s.n), &f[k], &l[k]);
    }
  }
  if (order != NULL) {
    name_query_texts texts;
    name_sort_radix(order, static_cast<uint64_t>(n_order), texts, 56, 0);
    int64_t lo = 0;
    int64_t ahead = 0;  // names before this one have been fetched
    for (R_xlen_t j = 0; j < n_order; j++) {
      if (j + 4 < n_order) __builtin_prefetch(order[j + 4].text);
      const unsigned char *t = order[j].text;
      uint64_t k = order[j].index;
      int64_t until = s.n - lo > name_search_window ? lo + name_search_window : s.n;
      if (ahead < lo) ahead = lo;
      for (; ahead < until; ahead++) __builtin_prefetch(s.pool + s.offsets[ahead]);
      name_search_prefetch(s, lo);  // the first probes of a longer gallop
      if (lo < s.n && name_search_compare(s, lo, t) < 0)
        lo = name_search_gallop(s, t, 0, lo + 1);
      else
        lo = name_search_gallop_down(s, t, 0, lo);
      name_search_store(s, t, lo, &f[k], &l[k]);
    }
  }

  SEXP result = Rf_protect(Rf_allocVector(VECSXP, 2));
  SET_VECTOR_ELT(result, 0, first);
  SET_VECTOR_ELT(result, 1, last);
  Rf_unprotect(3);
  return result;
}

extern "C" attribute_visible SEXP morvane_block_strings(SEXP pool, SEXP offsets) {
  R_xlen_t n = XLENGTH(offsets);
  SEXP result = Rf_protect(Rf_allocVector(STRSXP, n));
  // Room for the strings before they are made (vector_heap.h). Distinct
  // offsets hold at most the pool's bytes, and few offsets need little.
  const uint64_t pool_bytes = static_cast<uint64_t>(XLENGTH(pool));
  const uint64_t at_most = static_cast<uint64_t>(n) * name_string_room;
  vector_heap_reserve(pool_bytes < at_most ? pool_bytes : at_most);
  const char *bytes = reinterpret_cast<const char *>(RAW(pool));
  const int *off = INTEGER(offsets);
  for (R_xlen_t k = 0; k < n; k++) {
    if (off[k] == R_NaInt)
      SET_STRING_ELT(result, k, R_NaString);
    else
      SET_STRING_ELT(result, k, Rf_mkCharCE(bytes + off[k], CE_UTF8));
  }
  Rf_unprotect(1);
  return result;
}

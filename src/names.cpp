// Name index: building it from names.dmp, looking names up, reading them back.
//
// The index keeps every kept name once in a byte pool (each followed by a NUL)
// and refers to names by their pool offset. Names made only of ASCII bytes are
// sorted in name order (name_order.h, which also holds the sort and the
// searches); lookups compare a query with the pool names by the same order,
// so that the equal range of a query is one run of the sorted list.
#include "dmp.h"

#include "morvane.h"
#include "name_order.h"

namespace {

const uint64_t name_pool_start_capacity = 1048576;  // 1 MiB
const uint64_t name_list_start_capacity = 1024;     // entries
// Offsets go to R as integers, so the pool may hold at most this many bytes.
const uint64_t name_pool_max_length = 2147483647;
// How many offsets ahead the pool strings fetch their names.
const R_xlen_t name_strings_ahead = 16;

struct name_list {
  name_entry *entries;  // R_chk_calloc/R_chk_realloc; NULL when released
  uint64_t count;
  uint64_t capacity;
};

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

// The equal range of q from its lower bound lo as 1-based positions, or NA.
inline void name_search_store(const name_search &s, const unsigned char *q, int64_t lo,
                              int *first, int *last) {
  if (!name_search_range(s, q, lo, first, last)) {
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
  const char *bytes = reinterpret_cast<const char *>(RAW(pool));
  const int *off = INTEGER(offsets);
  for (R_xlen_t k = 0; k < n; k++) {
    // Offsets in name order or drawn at random land all over the pool, which
    // is in file order: fetching the names a few offsets ahead overlaps
    // their cache misses with the making of the strings before them.
    if (k + name_strings_ahead < n && off[k + name_strings_ahead] != R_NaInt)
      __builtin_prefetch(bytes + off[k + name_strings_ahead]);
    if (off[k] == R_NaInt)
      SET_STRING_ELT(result, k, R_NaString);
    else
      SET_STRING_ELT(result, k, Rf_mkCharCE(bytes + off[k], CE_UTF8));
  }
  Rf_unprotect(1);
  return result;
}

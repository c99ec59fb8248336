// Dump-file reading: the generic two-pass column reader.
//
// The first pass counts the lines, so that every column is allocated once at
// its final length; the second pass splits each line and fills the columns.
// Between the two, once the columns exist, the reader asks R for room for
// the strings the second pass is about to make (vector_heap.h): without it,
// at NCBI's size, R's collector spends more time than the strings' making,
// most of it in full collections that only a full vector heap starts.
#include "dmp.h"

#include "morvane.h"
#include "vector_heap.h"

#include <climits>

namespace {

// Strings a character column made last, tried before R's global lookup.
const int dmp_recent_strings = 4;

// One selected field position and the column it fills.
struct dmp_column {
  int field;     // 0-based field position on each line
  int *ints;     // data of an integer column, NULL for a character column
  SEXP strings;  // a character column, NULL for an integer column
  // The strings this column made most recently, each stored in it and so
  // protected; NULL where none yet. next is the entry to replace.
  SEXP recent[dmp_recent_strings];
  int next;
};

// Everything the body and its cleanup share. Zero-initialised, so that the
// cleanup is harmless whatever point the body reached.
struct dmp_read_job {
  dmp_reader reader;
  SEXP path;
  SEXP types;
};

// A cell of an integer column: the whole field must be one base-10 number.
inline int dmp_int_cell(const char *p, uint64_t n) {
  const char *end;
  int32_t value = dmp_parse_int(p, n, &end);
  // No digits leaves end at p, which an empty field would also satisfy.
  if (end == p || end != p + n) return NA_INTEGER;
  return value;  // INT32_MIN, the saturated low end, is NA_INTEGER as well
}

// A cell of a character column, for a field of n > 0 bytes. Columns such as
// the name class repeat the same few values, mostly the previous row's;
// comparing with the strings made for recent rows is much cheaper than R's
// global string lookup and gives the same string.
inline SEXP dmp_string_cell(dmp_reader *r, dmp_column *col, const char *p,
                            uint64_t n) {
  if (n > static_cast<uint64_t>(INT_MAX))
    dmp_reader_fail(r, "a field is too long for an R string");
  for (int k = 0; k < dmp_recent_strings; k++) {
    SEXP s = col->recent[k];
    if (s != NULL && static_cast<uint64_t>(LENGTH(s)) == n && memcmp(R_CHAR(s), p, n) == 0)
      return s;
  }
  // The caller stores the new string in the column at once, before anything
  // else is allocated.
  SEXP s = Rf_mkCharLenCE(p, static_cast<int>(n), CE_UTF8);
  col->recent[col->next] = s;
  col->next = (col->next + 1) % dmp_recent_strings;
  return s;
}

// The second pass: row r of every column from the r-th line, for the first
// rows lines. Should the file have grown since the count, the lines past it
// are left unread: no column has room for them. Should it have shrunk, the
// rows it no longer reaches are missing.
void dmp_fill_columns(dmp_reader *r, dmp_column *cols, int m, uint64_t rows,
                      int max_fields, const char **starts, uint64_t *lengths) {
  const char *line;
  uint64_t length;
  uint64_t row = 0;
  while (row < rows && dmp_reader_next_line(r, &line, &length)) {
    const int e = dmp_split_fields(line, length, max_fields, starts, lengths);
    const R_xlen_t i = static_cast<R_xlen_t>(row);
    for (int c = 0; c < m; c++) {
      dmp_column *col = &cols[c];
      const int j = col->field;
      if (col->ints != NULL) {
        col->ints[i] = j < e ? dmp_int_cell(starts[j], lengths[j]) : NA_INTEGER;
      } else if (j < e && lengths[j] > 0) {
        SET_STRING_ELT(col->strings, i, dmp_string_cell(r, col, starts[j], lengths[j]));
      }  // a missing or empty field keeps the "" the column started with
    }
    row++;
  }
  for (int c = 0; c < m; c++) {
    if (cols[c].ints == NULL) continue;
    for (uint64_t k = row; k < rows; k++) cols[c].ints[k] = NA_INTEGER;
  }
}

// The type codes come from dmp_type_names in R/native.R: 1 an integer
// column, any other positive code a character column, 0 or less no column.
SEXP dmp_read_columns(void *data) {
  dmp_read_job *job = static_cast<dmp_read_job *>(data);
  dmp_reader *r = &job->reader;

  dmp_reader_open(r, job->path);  // first: a bad path fails before anything else

  const int n = LENGTH(job->types);
  const int *codes = INTEGER(job->types);
  const char **starts =
      reinterpret_cast<const char **>(R_alloc(static_cast<size_t>(n), sizeof(char *)));
  uint64_t *lengths =
      reinterpret_cast<uint64_t *>(R_alloc(static_cast<size_t>(n), sizeof(uint64_t)));

  const uint64_t rows = dmp_reader_count_lines(r);
  const long file_bytes = ftell(r->file);  // the count leaves the file at its end
  dmp_reader_rewind(r);

  // Fields past the last selected one are never looked at, so the splitter
  // stops there; the fields before it are cut exactly as with a maximum of n.
  int m = 0;
  int max_fields = 0;
  for (int j = 0; j < n; j++) {
    if (codes[j] > 0) {
      m++;
      max_fields = j + 1;
    }
  }

  const R_xlen_t nrow = static_cast<R_xlen_t>(rows);
  SEXP result = Rf_protect(Rf_allocVector(VECSXP, m));
  dmp_column *cols =
      reinterpret_cast<dmp_column *>(R_alloc(static_cast<size_t>(m), sizeof(dmp_column)));
  int n_character = 0;
  for (int j = 0, c = 0; j < n; j++) {
    if (codes[j] <= 0) continue;
    dmp_column *col = &cols[c];
    col->field = j;
    for (int k = 0; k < dmp_recent_strings; k++) col->recent[k] = NULL;
    col->next = 0;
    if (codes[j] == 1) {
      SEXP v = Rf_allocVector(INTSXP, nrow);
      SET_VECTOR_ELT(result, c, v);
      col->ints = INTEGER(v);
      col->strings = NULL;
    } else {
      SEXP v = Rf_allocVector(STRSXP, nrow);  // every element starts as ""
      SET_VECTOR_ELT(result, c, v);
      col->ints = NULL;
      col->strings = v;
      n_character++;
    }
    c++;
  }
  // The strings of the character columns hold at most the file's bytes.
  if (n_character > 0 && file_bytes > 0) vector_heap_reserve(static_cast<uint64_t>(file_bytes));

  if (m > 0)
    dmp_fill_columns(r, cols, m, rows, max_fields, starts, lengths);
  else
    dmp_reader_count_lines(r);  // nothing to fill, but the file is read through again

  dmp_reader_close(r);
  Rf_unprotect(1);
  return result;
}

// Runs on every exit from the body: normal return, our own errors and errors
// that R raises mid-read (memory, a field R refuses as a string).
void dmp_read_cleanup(void *data) {
  dmp_reader_close(&static_cast<dmp_read_job *>(data)->reader);
}

}  // namespace

extern "C" attribute_visible SEXP morvane_dmp_read(SEXP path, SEXP types) {
  dmp_read_job job = {};
  job.path = path;
  job.types = types;
  return R_ExecWithCleanup(dmp_read_columns, &job, dmp_read_cleanup, &job);
}

// Name index: building it from names.dmp, looking names up, reading them back.
#include "dmp.h"

#include <R_ext/Visibility.h>

extern "C" attribute_visible SEXP morvane_dmp_names(SEXP path, SEXP skip_classes) {
  return R_NilValue;  // not built yet
}

extern "C" attribute_visible SEXP morvane_find_names(SEXP pool, SEXP offsets, SEXP queries) {
  return R_NilValue;  // not built yet
}

extern "C" attribute_visible SEXP morvane_block_strings(SEXP pool, SEXP offsets) {
  return R_NilValue;  // not built yet
}

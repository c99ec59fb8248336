// Dump-file reading: the generic two-pass column reader.
#include "dmp.h"

#include <R_ext/Visibility.h>

extern "C" attribute_visible SEXP morvane_dmp_read(SEXP path, SEXP types) {
  return R_NilValue;  // not built yet
}

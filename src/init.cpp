// Host binding: registers the package's .Call routines with R.
#include <R.h>
#include <Rinternals.h>
#include <R_ext/Rdynload.h>
#include <R_ext/Visibility.h>

#include "morvane.h"


// The cast to DL_FUNC hides the signature, so the compiler cannot check n against the SEXP
// parameters, five for morvane_pairwise.
#define CALLDEF(name, n) {#name, (DL_FUNC) &name, n}

namespace {

// R reads rows until the NULL name, so that row stays last.
const R_CallMethodDef call_methods[] = {
    CALLDEF(morvane_pairwise, 5),
    CALLDEF(morvane_dmp_read, 2),
    CALLDEF(morvane_dmp_names, 2),
    CALLDEF(morvane_block_strings, 2),
    CALLDEF(morvane_find_names, 3),
    {NULL, NULL, 0}};

}  // namespace

extern "C" attribute_visible void R_init_morvane(DllInfo *dll) {
  R_registerRoutines(dll, NULL, call_methods, NULL, NULL);
  // Symbols missing from the table are no longer looked up in the library.
  R_useDynamicSymbols(dll, FALSE);
}

// Taxonomic distances: all pairwise distances among n taxa.
#include <R.h>
#include <Rinternals.h>
#include <R_ext/Visibility.h>

extern "C" attribute_visible SEXP morvane_pairwise(SEXP neighbour_lca_depth, SEXP tree_position,
                                                   SEXP depth, SEXP missing, SEXP method) {
  return R_NilValue;  // not built yet
}

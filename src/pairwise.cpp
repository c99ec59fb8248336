// Taxonomic distances: the distance of every pair among n taxa, from the
// taxa's depths, their positions in tree order and the depths of the lowest
// common ancestors (LCA) of tree-order neighbours.
//
// In a depth-first order the LCA depth of two taxa is the smallest neighbour
// LCA depth between their two positions. For each taxon a we sweep outward
// from its position once, carrying that running minimum, and so get its LCA
// depth with every position at once (lca_row); its pairs with the later taxa
// are then one lookup each. The result is the lower triangle of a `dist`
// object, column by column, written in increasing index order.
#include <R.h>
#include <Rinternals.h>
#include <R_ext/Visibility.h>

#include <climits>
#include <cstdint>

namespace {

// t + u in 32 bits with two's-complement wraparound. Depths come from the
// caller unchecked, and a plain int sum would be undefined on overflow.
inline int depth_sum(int t, int u) {
  return static_cast<int>(static_cast<uint32_t>(t) + static_cast<uint32_t>(u));
}

// Distance by method code from the depths t, u and the LCA depth v of a pair
// that is neither missing nor the same node.
inline double pair_distance(int method, int t, int u, int v) {
  double s = static_cast<double>(depth_sum(t, u));
  double dv = static_cast<double>(v);
  switch (method) {
    case 0:
      return 1.0 / dv;  // v = 0 gives the IEEE +Inf
    case 1:
      if (v == 0) return R_PosInf;
      return s - (dv + dv);
    case 2:
      return 1.0 - ((dv + dv) / s);  // v = 0: 1, or NaN when s = 0 too
    default:
      if (v == 0) return R_PosInf;
      return (s - (dv + dv)) * 0.5;
  }
}

}  // namespace

extern "C" attribute_visible SEXP morvane_pairwise(SEXP neighbour_lca_depth, SEXP tree_position,
                                                   SEXP depth, SEXP missing, SEXP method) {
  const int n = LENGTH(tree_position);
  const int *nld = INTEGER(neighbour_lca_depth);
  const int *pos = INTEGER(tree_position);
  const int *dep = INTEGER(depth);
  const int *mis = LOGICAL(missing);
  const int code = Rf_asInteger(method);

  const R_xlen_t len = (static_cast<R_xlen_t>(n) - 1) * static_cast<R_xlen_t>(n) / 2;
  SEXP result = Rf_protect(Rf_allocVector(REALSXP, len));
  int *lca_row = reinterpret_cast<int *>(R_alloc(static_cast<size_t>(n), sizeof(int)));
  double *out = REAL(result);

  if (n - 1 > 0) {
    R_xlen_t r = 0;
    for (int a = 0; a < n - 1; a++) {
      const int q = pos[a] - 1;
      lca_row[q] = dep[a];
      if (pos[a] < n) {
        int m = INT_MAX;
        for (int j = q + 1; j < n; j++) {
          if (nld[j - 1] < m) m = nld[j - 1];
          lca_row[j] = m;
        }
      }
      if (q - 1 >= 0) {
        int m = INT_MAX;
        for (int j = q - 1; j >= 0; j--) {
          if (nld[j] < m) m = nld[j];
          lca_row[j] = m;
        }
      }
      const int u = dep[a];
      for (int b = a + 1; b < n; b++) {
        if (mis[b] != 0 || mis[a] != 0) {
          out[r++] = R_NaReal;
          continue;
        }
        const int t = dep[b];
        const int v = lca_row[pos[b] - 1];
        if (v > 0 && t == v && u == v) {
          out[r++] = 0.0;
          continue;
        }
        out[r++] = pair_distance(code, t, u, v);
      }
    }
  }

  Rf_unprotect(1);
  return result;
}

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
//
// Speed: the sweeps touch n entries per taxon and the pair loop writes
// n(n - 1)/2 results, so per entry both must cost little more than the store
// of the result itself.
// - The running minimum only drops a few times along a sweep (once per rank
//   crossed), so the sweep tests eight neighbour values at once and, while
//   none is below the minimum, stores eight copies of it.
// - The method is a template parameter: one pair loop per method, no switch
//   inside. So are the rare cases, decided once per call or per row, that need
//   a select per pair: taxa flagged missing, LCA depths of 0, and same-node
//   pairs. The selects themselves are masks, not branches.
#include <R.h>
#include <Rinternals.h>
#include "morvane.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>

namespace {

// Lanes of GCC and Clang vector extensions: the compiler maps them onto
// SSE2 or NEON registers, or splits them into scalar code where it has none.
typedef int int4 __attribute__((vector_size(16)));
typedef unsigned uint4 __attribute__((vector_size(16)));
typedef double double4 __attribute__((vector_size(32)));
typedef int64_t long4 __attribute__((vector_size(32)));

inline int4 int4_load(const int *p) {
  int4 x;
  memcpy(&x, p, sizeof x);
  return x;
}

inline void int4_store(int *p, int4 x) { memcpy(p, &x, sizeof x); }

inline bool int4_any(int4 mask) {
  uint64_t half[2];
  memcpy(half, &mask, sizeof half);
  return (half[0] | half[1]) != 0;
}

// lca_row[j] = min(nld[q .. j - 1]) for j = q + 1 .. n - 1.
void lca_row_forward(int *lca_row, const int *nld, int q, int n) {
  int m = INT_MAX;
  int j = q + 1;
  while (j < n) {
    const int4 mv = {m, m, m, m};
    while (j + 8 <= n) {
      const int4 x0 = int4_load(nld + j - 1), x1 = int4_load(nld + j + 3);
      if (int4_any((x0 < mv) | (x1 < mv))) break;
      int4_store(lca_row + j, mv);
      int4_store(lca_row + j + 4, mv);
      j += 8;
    }
    // The block where the minimum drops (or the last few positions).
    const int stop = std::min(j + 8, n);
    for (; j < stop; j++) {
      if (nld[j - 1] < m) m = nld[j - 1];
      lca_row[j] = m;
    }
  }
}

// lca_row[j] = min(nld[j .. q - 1]) for j = q - 1 down to 0.
void lca_row_backward(int *lca_row, const int *nld, int q) {
  int m = INT_MAX;
  int j = q - 1;
  while (j >= 0) {
    const int4 mv = {m, m, m, m};
    while (j - 7 >= 0) {
      const int4 x0 = int4_load(nld + j - 7), x1 = int4_load(nld + j - 3);
      if (int4_any((x0 < mv) | (x1 < mv))) break;
      int4_store(lca_row + j - 7, mv);
      int4_store(lca_row + j - 3, mv);
      j -= 8;
    }
    const int stop = std::max(j - 8, -1);
    for (; j > stop; j--) {
      if (nld[j] < m) m = nld[j];
      lca_row[j] = m;
    }
  }
}

// t + u in 32 bits with two's-complement wraparound. Depths come from the
// caller unchecked, and a plain int sum would be undefined on overflow.
inline int depth_sum(int t, int u) {
  return static_cast<int>(static_cast<uint32_t>(t) + static_cast<uint32_t>(u));
}

inline uint64_t bits_of(double x) {
  uint64_t b;
  memcpy(&b, &x, sizeof b);
  return b;
}

// c ? x : y without a branch.
inline uint64_t bits_pick(bool c, uint64_t x, uint64_t y) {
  const uint64_t mask = -static_cast<uint64_t>(c);
  return (x & mask) | (y & ~mask);
}

enum { method_inverse = 0, method_path = 1, method_relative = 2, method_half = 3 };

// What one call can rule out for all its pairs (Zero) or for one row (Same,
// Miss): when false, the pair loop leaves that select out.
//   Zero: some LCA depth may be 0 (+Inf under the path methods).
//   Same: t = u = v > 0 must give 0 where the formula would not: under the
//         inverse method, or when t + u wraps around (u > INT_MAX / 2). Else
//         the formulas give +0.0 for such a pair themselves.
//   Miss: some taxon b of the row is flagged missing.
//
// The distance of one pair from its depths t, u and LCA depth v, as bits.
template <int Method, bool Zero, bool Same, bool Miss>
inline uint64_t pair_value(int t, int u, int v, int miss, uint64_t na_bits, uint64_t inf_bits) {
  uint64_t d;
  if (Method == method_inverse) {
    d = bits_of(1.0 / static_cast<double>(v));
  } else if (Method == method_relative) {
    const double dv = static_cast<double>(v);
    d = bits_of(1.0 - ((dv + dv) / static_cast<double>(depth_sum(t, u))));
  } else {
    // (t + u) - 2v, with t + u and 2v exact integers in double: their
    // difference is exact too, so the 64-bit integer difference converted
    // once gives the same bits as the subtraction in double.
    const double p = static_cast<double>(static_cast<int64_t>(depth_sum(t, u)) -
                                         2 * static_cast<int64_t>(v));
    d = bits_of(Method == method_path ? p : p * 0.5);
  }
  if (Zero && (Method == method_path || Method == method_half)) d = bits_pick(v == 0, inf_bits, d);
  if (Same) d = bits_pick((t == u) & (v == u), 0, d);
  if (Miss) d = bits_pick(miss != 0, na_bits, d);
  return d;
}

// The pairs (a, b) for b = b_from .. b_to - 1, four at a time, each lane
// computed with the same double operations, in the same order, as
// pair_value(); the last few pairs go through pair_value() itself.
template <int Method, bool Zero, bool Same, bool Miss>
void pairs_of_row(double *out, int b_from, int b_to, int u, const int *depth,
                  const int *tree_position, const int *missing, const int *lca_row,
                  uint64_t na_bits, uint64_t inf_bits) {
  const int4 u4 = {u, u, u, u}, zero4 = {0, 0, 0, 0};
  const uint4 uu4 = {static_cast<unsigned>(u), static_cast<unsigned>(u),
                     static_cast<unsigned>(u), static_cast<unsigned>(u)};
  const double4 one = {1.0, 1.0, 1.0, 1.0}, half = {0.5, 0.5, 0.5, 0.5};
  const int64_t na = static_cast<int64_t>(na_bits), inf = static_cast<int64_t>(inf_bits);
  const long4 na4 = {na, na, na, na}, inf4 = {inf, inf, inf, inf};
  int b = b_from;
  for (; b_to - b >= 4; b += 4) {
    const int4 t = int4_load(depth + b);
    const int4 v = {lca_row[tree_position[b] - 1], lca_row[tree_position[b + 1] - 1],
                    lca_row[tree_position[b + 2] - 1], lca_row[tree_position[b + 3] - 1]};
    const double4 dv = __builtin_convertvector(v, double4);
    double4 d;
    if (Method == method_inverse) {
      d = one / dv;
    } else {
      // The sum in unsigned lanes wraps around like depth_sum().
      uint4 tu;
      memcpy(&tu, &t, sizeof tu);
      tu += uu4;
      int4 sum;
      memcpy(&sum, &tu, sizeof sum);
      const double4 s = __builtin_convertvector(sum, double4);
      if (Method == method_relative) {
        d = one - ((dv + dv) / s);
      } else if (Method == method_path) {
        d = s - (dv + dv);
      } else {
        d = (s - (dv + dv)) * half;
      }
    }
    long4 r;
    memcpy(&r, &d, sizeof r);
    if (Zero && (Method == method_path || Method == method_half)) {
      const long4 z = __builtin_convertvector(v == zero4, long4);
      r = (inf4 & z) | (r & ~z);
    }
    if (Same) r &= ~__builtin_convertvector((t == u4) & (v == u4), long4);
    if (Miss) {
      const long4 z = __builtin_convertvector(int4_load(missing + b) != zero4, long4);
      r = (na4 & z) | (r & ~z);
    }
    memcpy(out, &r, sizeof r);
    out += 4;
  }
  for (; b < b_to; b++) {
    const uint64_t d = pair_value<Method, Zero, Same, Miss>(
        depth[b], u, lca_row[tree_position[b] - 1], missing[b], na_bits, inf_bits);
    memcpy(out++, &d, sizeof d);
  }
}

struct pairwise_args {
  int n;
  const int *neighbour_lca_depth;
  const int *tree_position;
  const int *depth;
  const int *missing;
  int last_missing;  // largest b with missing[b] nonzero, or -1
};

template <int Method, bool Zero, bool Same>
void pairs_of_row_split(double *out, int a, int u, const pairwise_args &x, const int *lca_row,
                        uint64_t na_bits, uint64_t inf_bits) {
  const int split = std::max(a + 1, x.last_missing + 1);  // no missing taxon from here on
  pairs_of_row<Method, Zero, Same, true>(out, a + 1, split, u, x.depth, x.tree_position,
                                         x.missing, lca_row, na_bits, inf_bits);
  pairs_of_row<Method, Zero, Same, false>(out + (split - a - 1), split, x.n, u, x.depth,
                                          x.tree_position, x.missing, lca_row, na_bits,
                                          inf_bits);
}

template <int Method, bool Zero>
void pairwise_fill(const pairwise_args &x, int *lca_row, double *out) {
  const int n = x.n;
  const uint64_t na_bits = bits_of(R_NaReal), inf_bits = bits_of(R_PosInf);
  for (int a = 0; a < n - 1; a++) {
    const int q = x.tree_position[a] - 1;
    lca_row[q] = x.depth[a];
    if (x.tree_position[a] < n) lca_row_forward(lca_row, x.neighbour_lca_depth, q, n);
    if (q - 1 >= 0) lca_row_backward(lca_row, x.neighbour_lca_depth, q);

    const int u = x.depth[a];
    if (x.missing[a] != 0) {
      std::fill(out, out + (n - 1 - a), R_NaReal);
    } else if (u > 0 && (Method == method_inverse || u > INT_MAX / 2)) {
      pairs_of_row_split<Method, Zero, true>(out, a, u, x, lca_row, na_bits, inf_bits);
    } else {
      pairs_of_row_split<Method, Zero, false>(out, a, u, x, lca_row, na_bits, inf_bits);
    }
    out += n - 1 - a;
  }
}

template <int Method>
void pairwise_fill_method(const pairwise_args &x, bool zero, int *lca_row, double *out) {
  if (zero) {
    pairwise_fill<Method, true>(x, lca_row, out);
  } else {
    pairwise_fill<Method, false>(x, lca_row, out);
  }
}

}  // namespace

extern "C" attribute_visible SEXP morvane_pairwise(SEXP neighbour_lca_depth, SEXP tree_position,
                                                   SEXP depth, SEXP missing, SEXP method) {
  pairwise_args x;
  x.n = LENGTH(tree_position);
  x.neighbour_lca_depth = INTEGER(neighbour_lca_depth);
  x.tree_position = INTEGER(tree_position);
  x.depth = INTEGER(depth);
  x.missing = LOGICAL(missing);
  const int code = Rf_asInteger(method);
  const int n = x.n;

  const R_xlen_t len = (static_cast<R_xlen_t>(n) - 1) * static_cast<R_xlen_t>(n) / 2;
  SEXP result = Rf_protect(Rf_allocVector(REALSXP, len));
  int *lca_row = reinterpret_cast<int *>(R_alloc(static_cast<size_t>(n), sizeof(int)));

  if (n - 1 > 0) {
    // An LCA depth is a neighbour value or, for taxa sharing a position, a
    // depth: it can be 0 only if one of those is.
    bool zero = false;
    for (int k = 0; k < n - 1; k++) zero |= x.neighbour_lca_depth[k] == 0;
    for (int k = 0; k < n; k++) zero |= x.depth[k] == 0;
    x.last_missing = -1;
    for (int b = 0; b < n; b++) {
      if (x.missing[b] != 0) x.last_missing = b;
    }

    double *out = REAL(result);
    // The codes are those of dist_methods in R/native.R, which passes them.
    switch (code) {
      case 0:
        pairwise_fill_method<method_inverse>(x, zero, lca_row, out);
        break;
      case 1:
        pairwise_fill_method<method_path>(x, zero, lca_row, out);
        break;
      case 2:
        pairwise_fill_method<method_relative>(x, zero, lca_row, out);
        break;
      default:  // NA included
        pairwise_fill_method<method_half>(x, zero, lca_row, out);
        break;
    }
  }

  Rf_unprotect(1);
  return result;
}

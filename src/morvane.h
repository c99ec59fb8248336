// The package's .Call entry points, declared once: init.cpp registers them
// and each source file that defines one includes this header, so a change of
// signature on either side fails to compile. R/native.R holds the only R
// callers.
#ifndef MORVANE_H
#define MORVANE_H

#include <Rinternals.h>
#include <R_ext/Visibility.h>

extern "C" {
attribute_visible SEXP morvane_pairwise(SEXP neighbour_lca_depth, SEXP tree_position, SEXP depth,
                                        SEXP missing, SEXP method);
attribute_visible SEXP morvane_dmp_read(SEXP path, SEXP types);
attribute_visible SEXP morvane_dmp_names(SEXP path, SEXP skip_classes);
attribute_visible SEXP morvane_block_strings(SEXP pool, SEXP offsets);
attribute_visible SEXP morvane_find_names(SEXP pool, SEXP offsets, SEXP queries);
}

#endif

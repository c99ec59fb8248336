# The package's only .Call sites: one thin wrapper per native routine.
#
# The routines trust their arguments completely (types, lengths, ranges), so
# every caller validates first; these wrappers add nothing but the name. Tests
# and benchmarks reach the routines through them too (morvane:::native_*).

# Field type codes of the column reader; read by dmp_read_columns() in
# src/dmp.cpp.
dmp_type_names <- c(skip = 0L, integer = 1L, character = 2L)

# Distance method codes of the pairwise routine; read by the switch in
# morvane_pairwise() in src/pairwise.cpp (any other code, NA included, is
# the half path).
dist_methods <- c(path = 1L, half_path = 3L, relative = 2L, inverse_lca = 0L)

# Columns of a dump file: `path` an expanded path, `types` a plain integer
# vector of the codes above. A list of one vector per kept field.
native_dmp_read <- function(path, types) .Call(morvane_dmp_read, path, types)

# The seven-element name index of names.dmp at `path`, leaving out lines
# whose class is one of `skip_classes` (a character vector or NULL).
native_dmp_names <- function(path, skip_classes) .Call(morvane_dmp_names, path, skip_classes)

# First and last 1-based positions in `offsets` (sorted in name order) of the
# names of `pool` equal to each query, ignoring ASCII case; NA where none.
native_find_names <- function(pool, offsets, queries) {
  .Call(morvane_find_names, pool, offsets, queries)
}

# The NUL-terminated strings of `pool` at `offsets` (NA gives NA).
native_block_strings <- function(pool, offsets) .Call(morvane_block_strings, pool, offsets)

# Every pairwise distance among n taxa in dist order, from the LCA depths of
# tree-order neighbours, tree positions, depths, missing flags and a method
# code.
native_pairwise <- function(neighbour, tree_position, depth, missing, method) {
  .Call(morvane_pairwise, neighbour, tree_position, depth, missing, method)
}

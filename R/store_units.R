# The vectors of a store's parts, in the groups that are read and checked
# together (store_load.R). Each group is list(fields, make), `make` a
# function(read, field, fail) that returns the group's vectors checked:
# `read(file)` reads one file of the store, `field(name)` gives a vector of
# another group, `fail(problem)` refuses the store. The checks are those
# that keep the native routines and the climbs inside their vectors; the
# rules come from where the objects are made (index_problem(), id_lookup(),
# rmq_layout()).

# The taxonomy. The rows and positions index vectors of n, and the depths
# bound the climbs: in range, or the store is refused.
store_taxonomy_units <- function(m) {
  n <- m$files[["taxonomy.tax_id"]]$count
  root <- m$root  # within 1 to n (store_check_counts())
  within <- function(x) store_in_range(x, 1L, n)
  apart <- store_damage_words[["taxonomy"]]
  no_tree <- store_damage_words[["tree"]]
  list(
    tax_id = list(fields = "tax_id", make = function(read, field, fail) {
      list(tax_id = read("taxonomy.tax_id"))
    }),
    # Each node's parent is the tax id of its parent row.
    parent = list(fields = "parent", make = function(read, field, fail) {
      list(parent = field("tax_id")[field("parent_row")])
    }),
    rank = list(fields = "rank", make = function(read, field, fail) {
      levels <- store_levels(read("taxonomy.rank_pool"), read("taxonomy.rank_offset"), fail)
      codes <- read("taxonomy.rank_code")
      if (!length(levels) || !within(codes) || max(codes) > length(levels)) fail(apart)
      list(rank = levels[codes])
    }),
    # The climbs up the tree end: each node but the root is one level below
    # its parent, and the root, the one node of depth 1, is its own parent.
    # So no chain of parents can close on itself.
    tree = list(fields = c("depth", "parent_row"), make = function(read, field, fail) {
      depth <- read("taxonomy.depth")
      up <- read("taxonomy.parent_row")
      if (!within(up)) fail(apart)
      # Then no depth is NA or below 1 either: each is one more than the
      # depth above it, up to the root's.
      if (up[root] != root || !identical(depth[root], 1L)) fail(no_tree)
      below <- suppressWarnings(depth[up] + 1L)
      below[root] <- 1L
      if (!identical(below, depth)) fail(no_tree)
      list(depth = depth, parent_row = up)
    }),
    # The pre-order is the inverse of the positions, which must be 1 to n
    # in some order (no row of it left 0), the root's 1.
    order = list(fields = c("position", "preorder"), make = function(read, field, fail) {
      position <- read("taxonomy.position")
      if (!within(position)) fail(apart)
      preorder <- integer(n)
      preorder[position] <- seq_len(n)
      if (position[root] != 1L || min(preorder) < 1L) fail(no_tree)
      list(position = position, preorder = preorder)
    }),
    # Tax ids said to be in order rise, so that they stand for the sorted
    # ids and make the table of rows.
    ids = list(fields = c("id_sorted", "id_rows"), make = function(read, field, fail) {
      if (m$flags$ids_in_order) {
        ids <- field("tax_id")
        if (!isFALSE(is.unsorted(ids, strictly = TRUE))) fail(apart)
        return(list(id_sorted = ids, id_rows = seq_len(n)))
      }
      rows <- read("taxonomy.id_rows")
      if (!within(rows)) fail(apart)
      list(id_sorted = read("taxonomy.id_sorted"), id_rows = rows)
    }),
    id_table = list(fields = "id_table", make = function(read, field, fail) {
      if (m$flags$id_table_made) {
        field("id_sorted")  # the tax ids checked to rise
        table <- id_lookup(field("tax_id"))$table
        if (is.null(table)) fail(apart)
        return(list(id_table = table))
      }
      table <- read("taxonomy.id_table")
      if (length(table) && !all(is.na(table)) &&
        !store_in_range(table[!is.na(table)], 1L, n)) fail(apart)
      list(id_table = table)
    }),
    rmq = list(fields = "rmq", make = function(read, field, fail) {
      list(rmq = store_load_rmq(read, n, fail))
    }))
}

# The rank strings of a store from their pool and offsets.
store_levels <- function(pool, offset, fail) {
  size <- length(pool)
  if ((size && pool[[size]] != as.raw(0L)) ||
    (length(offset) && any(!is.na(offset) & (offset < 0L | offset >= size)))) {
    fail("its rank names are damaged")
  }
  native_block_strings(pool, offset)
}

# The tables of lca_rows_rmq() for a taxonomy of n nodes, as rmq_tables()
# lays them out.
store_load_rmq <- function(read, n, fail) {
  k <- read("rmq.k")
  layout <- rmq_layout(is.double(k))
  width <- layout$width
  nb <- (n + width - 1L) %/% width
  pre <- read("rmq.pre")
  suf <- read("rmq.suf")
  flat <- read("rmq.flat")
  start <- read("rmq.start")
  if (length(k) != nb * width || length(pre) != length(k) || length(suf) != length(k) ||
    !length(start) || start[1L] != 0L || start[length(start)] != length(flat) ||
    !identical(typeof(flat), typeof(k))) {
    fail("its tables of ancestors do not fit its taxonomy")
  }
  dim(k) <- dim(pre) <- dim(suf) <- c(width, nb)
  list(k = k, pre = pre, suf = suf, width = width, s = layout$s, pad = layout$pad,
    start = start, flat = flat)
}

# The name index: its seven vectors read together and checked by
# index_problem(), as any index is; the table of scientific names, whose
# offsets taxon_names() hands to the pool reader; and the fuzzy tables when
# the store keeps them, written by this very version of the package.
store_names_units <- function(m) {
  size <- m$files[["names.pool"]]$count
  units <- list(
    index = list(fields = index_native, make = function(read, field, fail) {
      v <- lapply(stats::setNames(nm = index_native), function(f) read(paste0("names.", f)))
      problem <- index_problem(v)
      if (!is.null(problem)) fail(paste0(store_damage_words[["names"]], ": ", problem))
      v
    }),
    sci = list(fields = "sci", make = function(read, field, fail) {
      if (m$flags$sci_table) {
        sci <- list(table = read("names.sci_table"))
        offsets <- sci$table
      } else {
        sci <- list(ids = read("names.sci_ids"), offsets = read("names.sci_offsets"))
        offsets <- sci$offsets
        if (anyNA(sci$ids) || is.unsorted(sci$ids, strictly = TRUE)) {
          fail(store_damage_words[["sci"]])
        }
      }
      if (length(offsets) && suppressWarnings(min(offsets, na.rm = TRUE) < 0L ||
        max(offsets, na.rm = TRUE) >= size)) {
        fail(store_damage_words[["sci"]])
      }
      list(sci = sci)
    }))
  if (m$flags$fuzzy && identical(m$package, as.character(utils::packageVersion("morvane")))) {
    units$fuzzy <- list(fields = "fuzzy", make = function(read, field, fail) {
      fuzzy <- tryCatch(unserialize(read("names.fuzzy")), error = function(e) NULL)
      if (!store_plain_list(fuzzy)) fail("its fuzzy tables are damaged")
      list(fuzzy = fuzzy)
    })
  }
  units
}

# Whether `x` is a list of plain vectors and lists of them, all the way
# down: what fuzzy tables are made of, and nothing that runs or refers.
store_plain_list <- function(x) {
  if (!is.list(x) || is.object(x)) return(FALSE)
  all(rapply(x, function(v) {
    is.atomic(v) && !is.object(v) && all(names(attributes(v)) %in% c("names", "dim"))
  }, how = "unlist"))
}

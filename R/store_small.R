# Small questions of a store: a few names, a few tax ids, answered from the
# bytes they touch.
#
# A first answer that loads whole parts reads most of the store, and most of
# its cost is the system lending fresh pages to what is read. A question of
# a few names or taxa needs a few dozen elements of a few files: they are
# read by seeking, in blocks of store_block bytes, each block verified
# against its hash in the manifest before any of its bytes is used, and
# kept for the next question. From them a small object is made that holds
# all that the question can touch, and the question is answered from it by
# the very code that answers from a whole part:
# - names (taxon_id(), find_taxa() without cleaning or edits): for each
#   query, and its form without the blanks around it, the run of the sorted
#   names equal to it in name order, found by a binary search over the
#   sorted offsets and the names they point to; the small index holds those
#   runs, in their order, and so matches as the whole one does;
# - scientific names of tax ids (taxon_names()): their entries of the table
#   of scientific names, and those names;
# - tree queries (tree_query(), tree.R): the taxa and all their ancestors,
#   as a taxonomy of their own, whose answers about ancestors are those of
#   the whole (its siblings keep their order), and which holds the ranks
#   that the whole one holds.
# A question too large, or whose part is loaded already, returns NULL: the
# caller answers from the whole part. The climbs check, on every node they
# pass, the rule that the whole part's check asserts for all (each node one
# level below its parent, the root its own parent at depth 1), so that no
# climb runs for ever whatever the bytes.

# The most distinct keys (names, tax ids) of a small question, and the most
# names or taxa its small object may hold.
store_small_keys <- 32L
# The most keys, repeats included, looked at to tell: a longer question is
# a bulk one, told at no cost.
store_small_asked <- 1024L
store_small_rows <- 2048L
# The most blocks kept by a part for the next question.
store_small_kept <- 1024L

# A reader of the verified blocks of the files of `store`: the blocks it
# keeps, and the lines of block hashes it has looked at; `fail(problem)`
# refuses the store. store_elements() and store_names_at() read through it.
store_block_reader <- function(store, fail) {
  reader <- new.env(parent = emptyenv())
  reader$store <- store
  reader$fail <- fail
  reader$kept <- new.env(parent = emptyenv())
  reader$hashes <- new.env(parent = emptyenv())
  reader
}

# The hashes of the blocks `b` (0-based) of the file `name`: the line of the
# manifest holds them at 17 characters each, read where they stand. The
# file is checked on the first look.
store_block_hash <- function(reader, name, b) {
  store <- reader$store
  line <- get0(name, envir = reader$hashes, inherits = FALSE)
  if (is.null(line)) {
    e <- store$files[[name]]
    size <- e$count * store_types[[e$type]]$size
    line <- if (is.null(e$blocks)) "" else e$blocks
    if (nchar(line, type = "bytes") != max(0, 17 * ceiling(size / store_block) - 1)) {
      reader$fail("its manifest is damaged")
    }
    p <- file.path(store$dir, store_disk_name(name, store$generation))
    problem <- store_file_problem(p, size)
    if (!is.null(problem)) {
      reader$fail(paste0("its file '", name, "' ", problem),
        moved = identical(problem, "is missing"))
    }
    assign(name, line, envir = reader$hashes)
  }
  h <- substring(line, 17 * b + 1, 17 * b + 16)
  if (!all(grepl("^[0-9a-f]{16}$", h))) reader$fail("its manifest is damaged")
  h
}

# The blocks `b` (0-based) of the file `name`, one raw vector each: those
# kept, and the others read by seeking and verified.
store_blocks <- function(reader, name, b) {
  store <- reader$store
  key <- paste0(name, "#", b)
  have <- mget(key, envir = reader$kept, ifnotfound = list(NULL))
  todo <- which(vapply(have, is.null, NA))
  if (!length(todo)) return(have)
  h <- store_block_hash(reader, name, b[todo])
  e <- store$files[[name]]
  size <- e$count * store_types[[e$type]]$size
  if (length(ls(reader$kept)) + length(todo) > store_small_kept) {
    rm(list = ls(reader$kept), envir = reader$kept)
  }
  con <- file(file.path(store$dir, store_disk_name(name, store$generation)), "rb")
  on.exit(close(con))
  for (t in seq_along(todo)) {
    j <- todo[t]
    seek(con, b[j] * store_block)
    got <- readBin(con, "raw", min(store_block, size - b[j] * store_block))
    if (!identical(store_hash_raw(got), h[t])) {
      reader$fail(paste0("its file '", name, "' has changed since it was written"))
    }
    have[[j]] <- got
    assign(key[j], got, envir = reader$kept)
  }
  have
}

# The elements `i` (1-based) of the file `name`.
store_elements <- function(reader, name, i) {
  e <- reader$store$files[[name]]
  type <- store_types[[e$type]]
  if (!length(i)) return(if (type$what == "raw") raw(0) else vector(type$what, 0L))
  byte <- (i - 1) * type$size
  b <- byte %/% store_block
  u <- sort(unique(b))
  got <- store_blocks(reader, name, u)
  base <- c(0, cumsum(lengths(got)))[match(b, u)]
  at <- rep(base + byte - b * store_block, each = type$size) + seq_len(type$size)
  bytes <- unlist(got, use.names = FALSE)[at]
  switch(e$type, raw = bytes, uint8 = as.integer(bytes),
    readBin(bytes, type$what, length(i), size = type$size, endian = "little"))
}

# The names of the pool at the 0-based `offsets`, as a small pool and the
# offsets of the names in it; NULL if a name spans more than two blocks.
store_names_at <- function(reader, offsets) {
  if (!length(offsets)) return(list(pool = raw(0), offset = integer(0)))
  last <- ceiling(reader$store$files[["names.pool"]]$count / store_block) - 1
  b <- offsets %/% store_block
  u <- sort(unique(c(b, pmin(b + 1, last))))
  got <- store_blocks(reader, "names.pool", u)
  all <- unlist(got, use.names = FALSE)
  base <- c(0, cumsum(lengths(got)))
  from <- base[match(b, u)] + offsets - b * store_block + 1
  # The end of the two blocks each name may use.
  limit <- base[match(pmin(b + 1, last), u) + 1L]
  zeros <- which(all == as.raw(0L))
  end <- zeros[findInterval(from - 1, zeros) + 1L]
  if (anyNA(end) || any(end > limit)) return(NULL)
  len <- end - from + 1
  list(pool = all[sequence(len, from)], offset = as.integer(cumsum(len) - len))
}

# The questions that a store's part answers small, as its entry holds them
# (`.small`): functions of the keys that return a small entry, or NULL.
# `loaded(name)` says whether the part holds a vector already.
store_small_questions <- function(store, m, part, fail, loaded) {
  reader <- store_block_reader(store, fail)
  if (part == "names") {
    return(list(
      names = function(q) store_small_lookup(reader, m, q, loaded, fail),
      names_of = function(ids) store_small_names_of(reader, m, ids, loaded, fail)))
  }
  list(taxonomy = function(ids) store_small_tree(reader, m, ids, loaded, fail))
}

# ASCII letters folded to lower case, as the name order folds them.
fold_ascii <- function(s) chartr("ABCDEFGHIJKLMNOPQRSTUVWXYZ", "abcdefghijklmnopqrstuvwxyz", s)

# The sign of the comparison of each a with each b in unsigned byte order
# (strings of ASCII bytes, a prefix before what it starts): -1, 0 or 1.
byte_order_sign <- function(a, b) {
  n <- length(a)
  rank <- integer(2L * n)
  rank[order(c(a, b), method = "radix")] <- seq_len(2L * n)
  ifelse(a == b, 0L, ifelse(rank[seq_len(n)] < rank[n + seq_len(n)], -1L, 1L))
}

# The first position of the sorted names (1 to n + 1) whose name is not
# below each folded key (where `above` is TRUE: above it), all keys at
# once; the names of the positions come from `name_of(positions)`.
store_bound <- function(keys, n, name_of, above) {
  lo <- rep.int(1L, length(keys))
  hi <- rep.int(n + 1L, length(keys))
  go <- which(lo < hi)
  while (length(go)) {
    mid <- (lo[go] + hi[go]) %/% 2L
    s <- byte_order_sign(fold_ascii(name_of(mid)), keys[go])
    right <- s < 0L | (above[go] & s == 0L)
    lo[go[right]] <- mid[right] + 1L
    hi[go[!right]] <- mid[!right]
    go <- go[lo[go] < hi[go]]
  }
  lo
}

# The small index for the exact lookup of the queries `q`.
store_small_lookup <- function(reader, m, q, loaded, fail) {
  if (loaded("pool") || loaded("offset") || length(q) > store_small_asked) return(NULL)
  keys <- q[!is.na(q)]
  if (any(grepl("[^\001-\177]", keys, useBytes = TRUE, perl = TRUE))) return(NULL)
  keys <- unique(c(keys, trim_blanks(keys)$text))
  if (length(keys) > store_small_keys) return(NULL)
  n <- m$files[["names.offset"]]$count
  size <- m$files[["names.pool"]]$count
  # A name longer than a block leaves the question to the whole part: a
  # condition that is not an error, caught below, never seen by the user.
  long <- structure(class = c("store_small_long", "condition"), list(message = "", call = NULL))
  name_of <- function(pos) {
    off <- store_elements(reader, "names.offset", pos)
    if (anyNA(off) || any(off < 0L | off >= size)) {
      fail(paste0(store_damage_words[["names"]],
        ": `offset` holds offsets outside the name pool"))
    }
    got <- store_names_at(reader, off)
    if (is.null(got)) stop(long)
    native_block_strings(got$pool, got$offset)
  }
  folded <- fold_ascii(keys)
  k <- length(folded)
  bounds <- tryCatch(store_bound(c(folded, folded), n, name_of, rep(c(FALSE, TRUE), each = k)),
    store_small_long = function(e) NULL)
  if (is.null(bounds)) return(NULL)
  lo <- bounds[seq_len(k)]
  hi <- bounds[k + seq_len(k)]
  pos <- sort(unique(sequence(hi - lo, lo)))
  if (length(pos) > store_small_rows) return(NULL)
  off <- store_elements(reader, "names.offset", pos)
  store_small_index(reader, off, list(tax_id = store_elements(reader, "names.tax_id", pos),
    scientific = store_elements(reader, "names.scientific", pos)), fail)
}

# A small name index of the names at the pool offsets `off` (in their
# order), with their tax ids and flags, and no non-ASCII names; the pool
# keeps the order of the offsets, as the whole pool is in file order.
store_small_index <- function(reader, off, v, fail) {
  u <- sort(unique(off))
  got <- store_names_at(reader, u)
  if (is.null(got)) return(NULL)
  v$offset <- got$offset[match(off, u)]
  v$pool <- got$pool
  v$na_tax_id <- v$na_scientific <- v$na_offset <- integer(0)
  v <- v[index_native]
  problem <- index_problem(v)
  if (!is.null(problem)) fail(paste0(store_damage_words[["names"]], ": ", problem))
  entry <- list2env(v, parent = emptyenv())
  assign(".cache", new.env(parent = emptyenv()), envir = entry)
  entry
}

# The small index for the scientific names of the tax ids `ids`: their
# names, and a table of them by tax id.
store_small_names_of <- function(reader, m, ids, loaded, fail) {
  if (loaded("pool") || loaded("sci") || length(ids) > store_small_rows) return(NULL)
  want <- unique(ids[!is.na(ids)])
  if (length(want) > store_small_rows) return(NULL)
  size <- m$files[["names.pool"]]$count
  if (m$flags$sci_table) {
    n <- m$files[["names.sci_table"]]$count
    inside <- want[want >= 1L & want <= n]
    off <- store_elements(reader, "names.sci_table", inside)
  } else {
    n <- m$files[["names.sci_ids"]]$count
    id_of <- function(pos) store_elements(reader, "names.sci_ids", pos)
    at <- store_search_ids(want, n, id_of)
    inside <- want[!is.na(at)]
    off <- store_elements(reader, "names.sci_offsets", at[!is.na(at)])
  }
  inside <- inside[!is.na(off)]
  off <- off[!is.na(off)]
  if (length(off) && (min(off) < 0L || max(off) >= size)) {
    fail(store_damage_words[["sci"]])
  }
  entry <- store_small_index(reader, off, list(tax_id = inside,
    scientific = rep.int(1L, length(inside))), fail)
  if (is.null(entry)) return(NULL)
  o <- order(inside)
  assign("sci", list(ids = inside[o], offsets = entry$offset[o]), envir = entry$.cache)
  entry
}

# The position of each tax id of `ids` among n sorted tax ids, whose values
# come from `id_of(positions)`, or NA.
store_search_ids <- function(ids, n, id_of) {
  lo <- rep.int(1L, length(ids))
  hi <- rep.int(n + 1L, length(ids))
  go <- which(lo < hi)
  while (length(go)) {
    mid <- (lo[go] + hi[go]) %/% 2L
    right <- id_of(mid) < ids[go]
    lo[go[right]] <- mid[right] + 1L
    hi[go[!right]] <- mid[!right]
    go <- go[lo[go] < hi[go]]
  }
  found <- lo <= n
  found[found] <- id_of(lo[found]) == ids[found]
  ifelse(found, lo, NA_integer_)
}

# The small taxonomy for the tree queries of the tax ids `ids`: their
# nodes and all above them.
store_small_tree <- function(reader, m, ids, loaded, fail) {
  if (loaded("parent_row") || length(ids) > store_small_asked) return(NULL)
  want <- unique(ids[!is.na(ids)])
  if (length(want) > store_small_keys) return(NULL)
  n <- m$files[["taxonomy.tax_id"]]$count
  rows <- store_small_rows_of(reader, m, want, n, fail)
  # The root stands in the small taxonomy whatever is asked.
  seen <- store_small_climb(reader, m$root, c(rows[!is.na(rows)], m$root), n, fail)
  if (is.null(seen)) return(NULL)
  tax_id <- store_elements(reader, "taxonomy.tax_id", seen$rows)
  whole <- function(name) store_elements(reader, name, seq_len(m$files[[name]]$count))
  levels <- store_levels(whole("taxonomy.rank_pool"), whole("taxonomy.rank_offset"), fail)
  code <- store_elements(reader, "taxonomy.rank_code", seen$rows)
  if (!length(levels) || !store_in_range(code, 1L, length(levels))) {
    fail(store_damage_words[["taxonomy"]])
  }
  parent <- tax_id[match(seen$up, seen$rows)]
  tx <- as_taxonomy(taxonomy_build(tax_id, parent, levels[code]), "x", NULL)
  assign("held_ranks", levels, envir = tx$.cache)
  tx
}

# The rows of the tax ids `want`, as the store finds them: a search of the
# tax ids in order, the table of rows by tax id, or the sorted tax ids.
store_small_rows_of <- function(reader, m, want, n, fail) {
  if (m$flags$ids_in_order) {
    return(store_search_ids(want, n, function(p) store_elements(reader, "taxonomy.tax_id", p)))
  }
  table <- m$files[["taxonomy.id_table"]]$count
  rows <- if (table) {
    at <- rep.int(NA_integer_, length(want))
    inside <- which(want >= 1L & want <= table)
    at[inside] <- store_elements(reader, "taxonomy.id_table", want[inside])
    at
  } else {
    pos <- store_search_ids(want, n, function(p) store_elements(reader, "taxonomy.id_sorted", p))
    at <- rep.int(NA_integer_, length(want))
    at[!is.na(pos)] <- store_elements(reader, "taxonomy.id_rows", pos[!is.na(pos)])
    at
  }
  if (!all(is.na(rows)) && !store_in_range(rows[!is.na(rows)], 1L, n)) {
    fail(store_damage_words[["taxonomy"]])
  }
  rows
}

# The rows from `rows` up to the root, each with its parent row (`up`), in
# the order of the rows: a level of parents a round, each node checked to
# be one level below its parent, the root its own parent at depth 1.
store_small_climb <- function(reader, root, rows, n, fail) {
  all <- integer(0)
  up_all <- integer(0)
  todo <- unique(rows)
  while (length(todo)) {
    up <- store_elements(reader, "taxonomy.parent_row", todo)
    if (!store_in_range(up, 1L, n)) fail(store_damage_words[["taxonomy"]])
    d <- store_elements(reader, "taxonomy.depth", c(todo, up))
    here <- d[seq_along(todo)]
    above <- d[length(todo) + seq_along(todo)]
    top <- todo == root
    if (any(top & (up != root | here != 1L)) || any(!top & above != here - 1L)) {
      fail(store_damage_words[["tree"]])
    }
    all <- c(all, todo)
    up_all <- c(up_all, up)
    if (length(all) > store_small_rows) return(NULL)
    todo <- setdiff(up[!top], all)
  }
  o <- order(all)
  list(rows = all[o], up = up_all[o])
}

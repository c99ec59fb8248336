# The name index: building it, checking it, matching names in it, and the
# scientific names of tax ids.
#
# The lookup routines trust the pool and the offsets they are given: an offset
# out of range, or a pool that does not end in NUL, would make them read past
# the pool, and offsets out of name order would make the lookup miss names.
# So the index is sealed (seal.R): its full check (index_check()) looks at
# the data itself: offsets inside the pool, a pool that ends in NUL (so that
# every offset has a NUL after it), flags 0 or 1, and the names of the
# sorted list in name order, compared pair by pair, the one step of the
# check that costs in proportion to the text. name_index() runs all of it
# but the name order, which the builder made itself.
#
# The object holds the seven vectors that the builder returns, sealed, and
# the file it was read from, which is not. What lookups derive from the
# vectors (the strings of the non-ASCII names, the table of scientific names
# by tax id) is made on first use and kept with the seal's entry.

# The vectors of the native name index, in the builder's order.
index_native <- c("tax_id", "scientific", "offset", "pool",
  "na_tax_id", "na_scientific", "na_offset")

name_index <- function(file, skip_classes = NULL) {
  given <- check_file(file)
  stamp <- file_stamp(given)
  path <- dmp_input(given)
  skip <- enc2utf8(check_character(skip_classes, "skip_classes", null_ok = TRUE,
    na_ok = FALSE))
  built <- classed_read(native_dmp_names(path, skip), "file", sys.call())
  if (length(skip)) skip_classes_check(path, skip, sys.call())
  check_stamp(given, stamp, file)
  if (!is.list(built) || length(built) != length(index_native)) {
    abort(paste0("the name index of '", file, "' could not be built."), "input")
  }
  names(built) <- index_native
  # The builder sorted the names itself; the rest is checked as for any
  # index, at a cost linear in the number of names but small.
  problem <- index_problem(built)
  if (!is.null(problem)) {
    abort(paste0("the name index of '", file, "' is malformed: ", problem), "input")
  }
  bad_tax_id_warn(built, file, sys.call())
  if (!any_scientific(built) && !names_dmp_head(path)) {
    stop_arg("file", paste0("does not look like names.dmp ('", file, "'): no name is a ",
      "scientific name, and its first lines hold no name class in their fourth field ",
      "(tax id | name | unique name | name class). nodes.dmp and the other tables go to ",
      "read_taxonomy(), read_taxdump() or read_dmp()."), sys.call(), kind = c("argument", "input"))
  }
  seal_make(index_kind, built, list(file = file))
}

# One warning for the names whose tax id field held no tax id: the builder
# reads a field that does not start with digits as 0 and a number beyond 32
# bits as the largest one (or NA), so that such a name would answer a tax id
# that no taxonomy holds. The names are kept, as the builder made them.
# anyNA(), min() and max() of each vector of tax ids, which copy nothing,
# tell whether there are any.
bad_tax_id_warn <- function(built, file, call) {
  top <- .Machine$integer.max
  fine <- function(v) !length(v) || !anyNA(v) && min(v) > 0L && max(v) < top
  if (fine(built$tax_id) && fine(built$na_tax_id)) return(invisible())
  ids <- c(built$tax_id, built$na_tax_id)
  bad <- is.na(ids) | ids <= 0L | ids == top
  warn(paste0("names.dmp ('", file, "') holds ", sum(bad), " name",
    if (sum(bad) > 1L) "s", " whose tax id field is not a tax id (", some_values(unique(ids[bad])),
    "): a field that does not start with digits reads as 0, and a number beyond 32 bits ",
    "as 2147483647 or NA. They are kept, and answer those values."), c("tax_id", "input"), call,
    count = sum(bad))
}

# The name classes of NCBI's names.dmp (and of the dumps made in its form).
names_dmp_classes <- c("scientific name", "synonym", "common name", "genbank common name",
  "equivalent name", "authority", "type material", "includes", "acronym",
  "genbank acronym", "blast name", "in-part", "misspelling", "misnomer",
  "genbank synonym", "anamorph", "genbank anamorph", "teleomorph")

# One warning for the classes of `skip` that no line of the names.dmp at
# `path` (a plain regular file: what dmp_input() gives) holds, and that so
# left nothing out: a class misspelt, or in another letter case. The builder
# reports nothing of the classes it met, so they are read with the column
# reader, which splits fields as the builder does: first from a copy of the
# file's first MiB, where NCBI's common classes all stand; the whole file's
# class field is read only for classes not found there.
skip_classes_check <- function(path, skip, call) {
  head_size <- 1048576L
  held <- NULL
  if (file.info(path, extra_cols = FALSE)$size > head_size) {
    copy <- tempfile("morvane-head-")
    on.exit(unlink(copy), add = TRUE)
    held <- class_field(file_head_copy(path, head_size, copy))
  }
  if (is.null(held) || !all(skip %in% held)) held <- class_field(path)
  absent <- unique(skip[!skip %in% held])
  # A file whose class field the column reader refuses (a NUL byte in it)
  # was still read by the builder; it is not checked.
  if (is.null(held) || !length(absent)) return(invisible())
  held <- sort(unique(held[nzchar(held)]))
  warn(paste0("`skip_classes` names ", length(absent), " class",
    if (length(absent) > 1L) "es", " that names.dmp does not hold, so that ",
    if (length(absent) > 1L) "they leave" else "it leaves", " out no name: ",
    some_values(paste0("\"", absent, "\"")), ". Classes are compared exactly; ",
    "the file holds ", some_values(paste0("\"", held, "\"")), "."), "skip_classes", call,
    classes = absent)
}

# The distinct values of the fourth field (the name class) of the lines of
# the dump file at `path`, or NULL where the column reader refuses them.
class_field <- function(path) {
  tryCatch(unique(native_dmp_read(path, c(0L, 0L, 0L, 2L))[[1L]]), error = function(e) NULL)
}

# Writes to `copy` the whole lines within the first `size` bytes of the file
# at `path`; returns `copy`.
file_head_copy <- function(path, size, copy) {
  head <- readBin(path, "raw", size)
  lf <- which(head == as.raw(10L))
  writeBin(head[seq_len(if (length(lf)) lf[length(lf)] else 0L)], copy)
  copy
}

# Whether the built index `v` holds a scientific name.
any_scientific <- function(v) any(v$scientific == 1L) || any(v$na_scientific == 1L)

# Whether the first lines of the file at `path` (a plain regular file: what
# dmp_input() gives) look like names.dmp: an empty file does, and so does
# one with a line whose fourth field is a name class. nodes.dmp has rank
# codes of the EMBL there, the other tables fewer fields.
names_dmp_head <- function(path) {
  con <- file(path, "rb")
  on.exit(close(con))
  head <- readBin(con, "raw", 65536L)
  if (!length(head)) return(TRUE)
  head[head == as.raw(0L)] <- as.raw(32L)
  lines <- strsplit(rawToChar(head), "\n", fixed = TRUE)[[1L]]
  field <- "[^|]*\\|"
  four <- grepl(paste0("^", field, field, field, "[ \t]*[a-z]"), lines, perl = TRUE, useBytes = TRUE)
  class <- sub(paste0("^", field, field, field, "[ \t]*([^\t|]*).*$"), "\\1", lines[four],
    perl = TRUE, useBytes = TRUE)
  any(sub("[ \t]+$", "", class, perl = TRUE, useBytes = TRUE) %in% names_dmp_classes)
}

# Why the seven native vectors in `v` do not form a name index that the
# lookup routines may be given, leaving aside the order of the names, or
# NULL. One pass over each vector, no copies.
index_problem <- function(v) {
  types <- c(tax_id = "integer", scientific = "integer", offset = "integer",
    pool = "raw", na_tax_id = "integer", na_scientific = "integer",
    na_offset = "integer")
  for (f in names(types)) {
    x <- v[[f]]
    if (typeof(x) != types[[f]] || !is.null(attributes(x))) {
      return(paste0("`", f, "` is not a plain ", types[[f]], " vector"))
    }
  }
  n_a <- length(v$offset)
  n_n <- length(v$na_offset)
  if (length(v$tax_id) != n_a || length(v$scientific) != n_a ||
    length(v$na_tax_id) != n_n || length(v$na_scientific) != n_n) {
    return("its vectors differ in length")
  }
  size <- length(v$pool)
  if (size > 0L && v$pool[[size]] != as.raw(0L)) {
    return("the name pool does not end in NUL")
  }
  for (f in c("offset", "na_offset")) {
    off <- v[[f]]
    if (length(off) && (anyNA(off) || min(off) < 0L || max(off) >= size)) {
      return(paste0("`", f, "` holds offsets outside the name pool"))
    }
  }
  for (f in c("scientific", "na_scientific")) {
    flag <- v[[f]]
    if (length(flag) && (anyNA(flag) || min(flag) < 0L || max(flag) > 1L)) {
      return(paste0("`", f, "` holds flags other than 0 and 1"))
    }
  }
  NULL
}

# The full check of an index: its sealed vectors, or what is wrong with them.
index_check <- function(x) {
  if (!all(index_native %in% names(x))) return("its fields have changed")
  v <- lapply(stats::setNames(nm = index_native), function(f) .subset2(x, f))
  problem <- index_problem(v)
  if (is.null(problem) && !names_in_order(v$pool, v$offset)) {
    problem <- "its names are not in name order"
  }
  if (is.null(problem)) v else problem
}

# ASCII letters folded to lower case: the folded value of byte b is
# fold_byte[b + 1].
fold_byte <- c(0:64, 97:122, 91:255)

# Whether the names of `pool` at `offsets` stand in name order: ASCII letters
# folded to lower case, then unsigned byte order, a name's NUL counting as 0
# (so "a" < "a\001" < "a\001\001" < "aB" = "ab"). Each pair of neighbours is
# compared byte by byte, all pairs at once, the pairs that have not differed
# yet moving on to their next byte; the bytes are compared as they stand
# and folded only where they differ. The work is the sum of the common
# prefixes, done in slices of pairs so that the vectors of one round stay in
# the processor's cache. `pool` ends in NUL and every offset lies inside it
# (index_problem()), so no walk leaves the pool.
names_in_order <- function(pool, offsets) {
  n <- length(offsets)
  if (n < 2L) return(TRUE)
  zero <- as.raw(0L)
  step <- 32768L
  for (from in seq.int(1L, n - 1L, by = step)) {
    i <- from:min(n - 1L, from + step - 1L)
    a <- offsets[i] + 1L       # 1-based positions of the first names' bytes
    b <- offsets[i + 1L] + 1L  # and of the second names'
    while (length(a)) {
      x <- pool[a]
      y <- pool[b]
      same <- x == y
      if (all(same)) {
        go <- which(x != zero)
      } else {
        differ <- which(!same)
        fx <- fold_byte[as.integer(x[differ]) + 1L]
        fy <- fold_byte[as.integer(y[differ]) + 1L]
        if (any(fx > fy)) return(FALSE)
        go <- c(which(same & x != zero), differ[fx == fy])
      }
      a <- a[go] + 1L
      b <- b[go] + 1L
    }
  }
  TRUE
}

index_kind <- list(
  class = "morvane_name_index",
  fields = index_native,
  check = index_check,
  wrong = function(arg, x, call) {
    if (inherits(x, "morvane_taxonomy")) {
      stop_arg(arg, paste0("is a taxonomy (read_taxonomy()), which holds no names: give a ",
        "name index (name_index(\"names.dmp\")) or a taxdump read with its names ",
        "(read_taxdump())."), call)
    }
    stop_arg(arg, paste0("must be a name index made by name_index(), or a taxdump with ",
      "names, not ", describe(x), "."), call)
  },
  broken = function(arg, problem, call) {
    stop_arg(arg, paste0("is not an intact name index",
      if (!is.null(problem)) paste0(": ", problem),
      ". Build it again with name_index()."), call)
  })

# The checked vectors of the name index of `x` (a name index, or a taxdump
# with names): the seal's entry, after the constant-time test, or after the
# full check for an index from elsewhere.
index_open <- function(x, arg = "index", call = sys.call(-1)) {
  seal_part(x, "names", index_kind, arg, call)
}

# The non-ASCII names as strings, for exact matching.
index_na_names <- function(env) {
  seal_cached(env, "na_name", function(e) native_block_strings(e$pool, e$na_offset))
}

# For each tax id with a scientific name, the pool offset of its first
# scientific name in file order, which is the smallest offset (offsets rise
# in file order). Where the tax ids are positive and not far above their
# count, as NCBI's are, a table indexed by tax id; otherwise the ids sorted,
# with their offsets, for match().
index_sci_table <- function(env) {
  seal_cached(env, "sci", function(e) {
    sci <- e$scientific == 1L
    na_sci <- e$na_scientific == 1L
    ids <- c(e$tax_id[sci], e$na_tax_id[na_sci])
    offs <- c(e$offset[sci], e$na_offset[na_sci])
    keep <- !is.na(ids)
    if (!all(keep)) {
      ids <- ids[keep]
      offs <- offs[keep]
    }
    n <- length(ids)
    if (n && ids_dense(min(ids), max(ids), n)) {
      table <- rep.int(NA_integer_, max(ids))
      table[ids] <- offs
      # Where a tax id has several scientific names the last one written
      # won; the smallest offset is put back, the larger ones first.
      lost <- which(table[ids] != offs)
      if (length(lost)) {
        o <- lost[order(offs[lost], decreasing = TRUE, method = "radix")]
        table[ids[o]] <- pmin.int(table[ids[o]], offs[o])
      }
      return(list(table = table))
    }
    o <- order(ids, offs, method = "radix")
    first <- o[!duplicated(ids[o])]
    list(ids = ids[first], offsets = offs[first])
  })
}

print.morvane_name_index <- function(x, ...) {
  env <- index_open(x, "x")
  cat("<morvane_name_index> ", index_summary(env), "\n",
    "  from ", index_file(x), "\n", sep = "")
  invisible(x)
}

# What an index holds, in a few words.
index_summary <- function(env) {
  index_count_summary(length(env$offset), length(env$na_offset), length(env$pool))
}

# The same from the counts of ASCII and non-ASCII names and of the pool's
# bytes, as a store's manifest records them.
index_count_summary <- function(n_a, n_n, pool_bytes) {
  num <- function(n) format(n, big.mark = ",", scientific = FALSE)
  paste0(num(n_a + n_n), " names (", num(n_a), " ASCII, ", num(n_n),
    " non-ASCII), name pool of ", num(pool_bytes), " bytes")
}

# The file an index says it was read from.
index_file <- function(x) {
  file <- .subset2(x, "file")
  if (is.character(file) && length(file) == 1L && !is.na(file)) file else "an unknown file"
}

# Queries as the user gave them: a character vector, or a factor taken as its
# labels.
query_names <- function(names, arg = "names", call = sys.call(-1)) {
  if (is.factor(names)) names <- as.vector(names, "character")
  check_character(names, arg, na_ok = TRUE, call = call)
}

# The queries among `q` that begin or end with a space or a tab, and their
# text without those blanks, keeping its declared encoding.
trim_blanks <- function(q) {
  blank <- which(startsWith(q, " ") | startsWith(q, "\t") | endsWith(q, " ") |
    endsWith(q, "\t"))
  if (!length(blank)) return(list(at = blank, text = character(0)))
  b <- q[blank]
  t <- sub("^[ \t]+", "", sub("[ \t]+$", "", b, perl = TRUE, useBytes = TRUE),
    perl = TRUE, useBytes = TRUE)
  Encoding(t) <- Encoding(b)
  list(at = blank, text = t)
}

# The matches of each query: `first` and `count` of its run of the sorted
# list (count 0 for none), and, for the queries with a byte of 0x80 or above,
# their matches in the non-ASCII list: the list positions `na_pos` grouped by
# query, `na_count` per query (0 for the others) and `na_start`, where a
# query's group begins in `na_pos`.
#
# A query is looked up without the spaces and tabs around it, as the reader
# trims every field. No stored name begins or ends with one, so a query that
# has such a blank finds nothing as it stands: only the queries that the
# first lookup does not answer are trimmed and looked up again. The two kinds
# of query and name cannot match each other, so each query has matches in
# one list only, and only a query that the sorted list does not answer can
# be of the second kind.
index_match <- function(env, q) {
  m <- length(q)
  found <- native_find_names(env$pool, env$offset, q)
  first <- found[[1L]]
  last <- found[[2L]]
  miss <- which(is.na(first))
  if (length(miss)) {
    trimmed <- trim_blanks(q[miss])
    if (length(trimmed$at)) {
      at <- miss[trimmed$at]
      q[at] <- trimmed$text
      again <- native_find_names(env$pool, env$offset, trimmed$text)
      first[at] <- again[[1L]]
      last[at] <- again[[2L]]
      miss <- which(is.na(first))
    }
  }
  count <- last - first + 1L
  count[miss] <- 0L
  na_count <- integer(m)
  na_start <- integer(m)
  na_pos <- integer(0)
  if (length(miss) && length(env$na_offset)) {
    wide <- miss[!is.na(q[miss]) &
      grepl("[^\001-\177]", q[miss], useBytes = TRUE, perl = TRUE)]
    if (length(wide)) {
      qw <- utf8_bytes(q[wide])
      uq <- unique(qw)
      g <- match(index_na_names(env), uq)
      hits <- which(!is.na(g))
      hits <- hits[order(g[hits], method = "radix")]
      per <- tabulate(g[hits], length(uq))
      start <- cumsum(per) - per
      u <- match(qw, uq)
      na_count[wide] <- per[u]
      na_start[wide] <- start[u]
      na_pos <- hits
    }
  }
  list(first = first, count = count, na_pos = na_pos, na_count = na_count,
    na_start = na_start)
}

# Strings as UTF-8 bytes, marked UTF-8, so that they compare byte for byte
# with the names read from the pool. Strings declared latin1, and native
# strings of a non-UTF-8 locale with a known character set, are converted;
# all others keep their bytes.
utf8_bytes <- function(x) {
  enc <- Encoding(x)
  info <- l10n_info()
  convert <- enc == "latin1"
  ascii <- c("ANSI_X3.4-1968", "US-ASCII", "ASCII")
  if (!isTRUE(info[["UTF-8"]]) && !isTRUE(info[["codeset"]] %in% ascii)) {
    convert <- convert | enc == "unknown"
  }
  x[convert] <- enc2utf8(x[convert])
  Encoding(x) <- "UTF-8"
  x
}

taxon_names <- function(x, tax_ids, all = FALSE, index) {
  if (!missing(index)) return(renamed_args(c(index = "x")))
  call <- sys.call()
  env <- index_open(x, "x", call)
  ids <- check_integerish(tax_ids, "tax_ids", na_ok = TRUE, call = call)
  all <- check_flag(all, "all", call)
  ids <- resolve_tax_ids(x, ids, "tax_ids", call)
  if (all) {
    got <- all_names_of(env, ids)
    deleted_warn(x, got$tax_id, is.na(got$name), "tax_ids", call)
    return(got)
  }
  env <- entry_for(env, "names_of", ids)
  sci <- index_sci_table(env)
  if (is.null(sci$table)) {
    offset <- sci$offsets[match(ids, sci$ids)]
  } else {
    offset <- sci$table[ids_within(ids, length(sci$table))]
  }
  deleted_warn(x, ids, is.na(offset), "tax_ids", call)
  native_block_strings(env$pool, offset)
}

# Every name of each tax id of `ids` (NA allowed), as taxon_names(all =
# TRUE) gives them: a data frame of `tax_id`, `name` and `scientific`, the
# names of an id in file order, one row of NA names for an id without any.
# The index keeps no name classes, only whether a name is scientific.
all_names_of <- function(env, ids) {
  by_id <- index_by_id(env)
  lo <- findInterval(ids, by_id$id, left.open = TRUE) + 1L
  count <- findInterval(ids, by_id$id) - lo + 1L
  count[is.na(ids)] <- 0L
  lo[count == 0L] <- length(by_id$id) + 1L
  rows <- pmax.int(count, 1L)
  at <- sequence(rows, from = lo)
  name <- native_block_strings(env$pool, c(by_id$offset, NA_integer_)[at])
  out <- list(tax_id = rep.int(ids, rows), name = name,
    scientific = c(by_id$scientific, NA)[at])
  structure(out, class = "data.frame", row.names = .set_row_names(length(at)))
}

# The names of the index by tax id, made on first use: `id` (ascending),
# and the `offset` and `scientific` flag of each name, the names of one id
# in file order (offsets rise in file order).
index_by_id <- function(env) {
  seal_cached(env, "by_id", function(e) {
    id <- c(e$tax_id, e$na_tax_id)
    offset <- c(e$offset, e$na_offset)
    o <- order(id, offset, method = "radix", na.last = NA)
    list(id = id[o], offset = offset[o],
      scientific = c(e$scientific, e$na_scientific)[o] == 1L)
  })
}

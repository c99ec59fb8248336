# The name index: building it, finding taxa by name, reading scientific names.
#
# The lookup routines trust the pool and the offsets they are given: an offset
# out of range, or a pool that does not end in NUL, would make them read past
# the pool. Checking that on every call would cost O(n) for a lookup that is
# otherwise O(m log n), so the index is checked once, when it is built, and
# then kept where users cannot change it by accident: in an environment whose
# bindings are locked and whose enclosure is `index_seal`, a private
# environment of this session. Each call then only checks, in constant time,
# that the object still holds such an environment. An index from another
# session (saveRDS()/readRDS(), a saved workspace) or an environment built by
# hand fails that test and goes through the full check once, and is sealed if
# it passes.

index_seal <- new.env(parent = emptyenv())

# The vectors of an index environment: the seven of the native name index,
# then those derived from them once at build time.
index_native <- c("tax_id", "scientific", "offset", "pool",
  "na_tax_id", "na_scientific", "na_offset")
index_fields <- c(index_native, "na_name", "sci_id", "sci_offset", "file")

name_index <- function(file, skip_classes = NULL) {
  path <- check_file(file)
  path <- dmp_input(path)
  skip <- enc2utf8(check_character(skip_classes, "skip_classes", null_ok = TRUE,
    na_ok = FALSE))
  built <- native_dmp_names(path, skip)
  if (!is.list(built) || length(built) != length(index_native)) {
    stop("the name index of '", file, "' could not be built.", call. = FALSE)
  }
  names(built) <- index_native
  problem <- index_problem(built)
  if (!is.null(problem)) {
    stop("the name index of '", file, "' is malformed: ", problem, call. = FALSE)
  }
  env <- list2env(c(built, index_derived(built), list(file = file)),
    parent = index_seal)
  lockEnvironment(env, bindings = TRUE)
  structure(list(data = env), class = "morvane_name_index")
}

# Lookup tables that each call would otherwise rebuild: the text of the
# non-ASCII names, and for every tax id with a scientific name (sorted)
# the pool offset of its first scientific name in file order. Offsets rise in
# file order, so that first name is the one with the smallest offset.
index_derived <- function(v) {
  sci <- v$scientific == 1L
  na_sci <- v$na_scientific == 1L
  ids <- c(v$tax_id[sci], v$na_tax_id[na_sci])
  offs <- c(v$offset[sci], v$na_offset[na_sci])
  keep <- !is.na(ids)
  ids <- ids[keep]
  offs <- offs[keep]
  o <- order(ids, offs, method = "radix")
  ids <- ids[o]
  first <- !duplicated(ids)
  list(
    na_name = native_block_strings(v$pool, v$na_offset),
    sci_id = ids[first],
    sci_offset = offs[o][first]
  )
}

# Why the seven native vectors in `v` do not form a name index that the
# lookup routines may be given, or NULL. Linear in the size of the index.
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
    if (anyNA(flag) || any(flag != 0L & flag != 1L)) {
      return(paste0("`", f, "` holds flags other than 0 and 1"))
    }
  }
  NULL
}

# The full check of an environment that does not carry this session's seal,
# then the seal. Beyond index_problem(): the lookup needs the ASCII names in
# name order (ASCII letters folded to lower case, then byte order, which is
# what a radix order of the folded names gives), and the derived tables must
# be those of the native vectors.
index_reseal <- function(env, arg, call) {
  fields <- ls(env, all.names = TRUE, sorted = TRUE)
  if (!identical(fields, sort(index_fields, method = "radix"))) {
    stop_arg(arg, "is not an intact name index: its fields have changed.", call)
  }
  v <- mget(index_native, envir = env)
  problem <- index_problem(v)
  if (is.null(problem)) {
    folded <- native_block_strings(pool_fold(v$pool), v$offset)
    if (!identical(order(folded, method = "radix"), seq_along(folded))) {
      problem <- "its names are not in name order"
    } else if (!identical(mget(c("na_name", "sci_id", "sci_offset"), envir = env),
      index_derived(v))) {
      problem <- "its lookup tables do not match its names"
    } else if (!is.character(env$file) || length(env$file) != 1L) {
      problem <- "`file` is not a single string"
    }
  }
  if (!is.null(problem)) {
    stop_arg(arg, paste0("is not an intact name index: ", problem,
      ". Build it again with name_index()."), call)
  }
  lockEnvironment(env, bindings = TRUE)
  parent.env(env) <- index_seal
  invisible(env)
}

# The pool with the ASCII upper-case letters folded to lower case, by table
# lookup, one slice at a time so that the integer copies stay small.
fold_table <- as.raw(c(0:64, 97:122, 91:255))

pool_fold <- function(pool) {
  size <- length(pool)
  if (size == 0L) return(pool)
  step <- 4194304
  unlist(lapply(seq(1, size, by = step), function(from) {
    fold_table[as.integer(pool[from:min(size, from + step - 1)]) + 1L]
  }), use.names = FALSE)
}

# The environment of a name index, after the constant-time test that it is
# one this session built or checked.
index_env <- function(index, arg = "index", call = sys.call(-1)) {
  env <- if (is.list(index) && inherits(index, "morvane_name_index")) index[["data"]]
  if (!is.environment(env)) {
    stop_arg(arg, paste0("must be a name index made by name_index(), not ",
      describe(index), "."), call)
  }
  if (!identical(parent.env(env), index_seal) || !environmentIsLocked(env)) {
    index_reseal(env, arg, call)
  }
  env
}

length.morvane_name_index <- function(x) {
  env <- index_env(x, "x")
  length(env$offset) + length(env$na_offset)
}

print.morvane_name_index <- function(x, ...) {
  env <- index_env(x, "x")
  n_a <- length(env$offset)
  n_n <- length(env$na_offset)
  num <- function(n) format(n, big.mark = ",", scientific = FALSE)
  cat("<morvane_name_index> ", num(n_a + n_n), " names (", num(n_a), " ASCII, ",
    num(n_n), " non-ASCII), name pool of ", num(length(env$pool)), " bytes\n",
    "  from ", env$file, "\n", sep = "")
  invisible(x)
}

find_taxa <- function(index, names) {
  env <- index_env(index)
  q <- check_character(names, "names", na_ok = TRUE)
  m <- length(q)
  found <- native_find_names(env$pool, env$offset, q)
  first <- found[[1L]]
  n_a <- found[[2L]] - first + 1L
  n_a[is.na(n_a)] <- 0L
  first[is.na(first)] <- 1L
  pos_a <- sequence(n_a, from = first)

  # Names with bytes of 0x80 and above are not in the sorted list: a query
  # with such a byte is matched exactly against them here. The two kinds of
  # query and name cannot match each other, so each query gets its rows from
  # one list only.
  n_n <- integer(m)
  pos_n <- integer(0)
  if (length(env$na_offset) && m) {
    wide <- which(!is.na(q) &
      grepl("[^\001-\177]", q, useBytes = TRUE, perl = TRUE))
    if (length(wide)) {
      qw <- utf8_bytes(q[wide])
      uq <- unique(qw)
      g <- match(env$na_name, uq)
      hits <- which(!is.na(g))
      hits <- hits[order(g[hits], method = "radix")]
      count <- tabulate(g[hits], length(uq))
      start <- cumsum(count) - count
      u <- match(qw, uq)
      n_n[wide] <- count[u]
      pos_n <- hits[sequence(count[u], from = start[u] + 1L)]
    }
  }

  none <- which(n_a + n_n == 0L)
  qid <- c(rep.int(seq_len(m), n_a), rep.int(seq_len(m), n_n), none)
  blank <- rep.int(NA_integer_, length(none))
  o <- order(qid, method = "radix")
  offset <- c(env$offset[pos_a], env$na_offset[pos_n], blank)[o]
  tax_id <- c(env$tax_id[pos_a], env$na_tax_id[pos_n], blank)[o]
  sci <- c(env$scientific[pos_a], env$na_scientific[pos_n], blank)[o]
  structure(list(
    query = q[qid[o]],
    tax_id = tax_id,
    name = native_block_strings(env$pool, offset),
    scientific = as.logical(sci)
  ), class = "data.frame", row.names = .set_row_names(length(o)))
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

taxon_names <- function(index, tax_ids) {
  env <- index_env(index)
  ids <- check_integerish(tax_ids, "tax_ids", na_ok = TRUE)
  offset <- env$sci_offset[sorted_position(ids, env$sci_id)]
  native_block_strings(env$pool, offset)
}

# The seal of the name index and the taxonomy: the one handle of each such
# object, which owns its checked vectors, the tables derived from them and,
# for a part of a store, the loader that reads them.
#
# The lookup routines read the name pool at every offset they are given, and
# the tree queries and the distances trust the taxonomy's depths, positions
# and parent rows: an edited vector would make a routine read past its pool,
# or give impossible answers. Checking the vectors in full costs time in
# proportion to the object (a rebuild of the tree for the taxonomy), far
# more than a query of a few taxa. So each object is checked in full once
# and then sealed, and every call only checks, in constant time, that the
# object still holds the very vectors that were checked.
#
# An object is a plain list of class "morvane_name_index" or
# "morvane_taxonomy": its sealed fields, any fields that describe it (such
# as the file an index was read from, which is not sealed, so that it can be
# changed by plain assignment), and `seal`, an empty environment whose
# enclosure holds its key and has `seal_mark`, made in this session, as its
# own enclosure. In the key's slot, `seal_registry` keeps the entry of the
# checked vectors: an environment that holds the same R objects (not
# copies) and the tables derived from them on first use. A call compares
# the object's vectors with the entry's by identical(), which returns at
# once for the same object; any edit of the list gives the field it changes
# a new vector, which fails the test. The entry's references also keep R
# from changing its vectors in place.
#
# Derived tables belong to the entry, and so to exactly one set of checked
# vectors: a table made for one object never answers for another, however
# alike. A seal holds its primary entry and at most one more, the last edited
# copy of the object that passed the full check, so that copies made and
# dropped leave nothing behind. The entries go when the seal is collected,
# which is when the last copy of the object goes: nothing in an entry
# refers to its seal.
#
# A part of a store (store_load.R) is sealed alike: its entry is made by
# seal_entry_lazy(), each field read on first use, and every function
# reaches it through part_entry().
#
# An object whose seal was not made in this session (read back with
# readRDS(), sent to a cluster worker, built by hand) is checked in full once;
# if it passes, its seal is adopted: it gets an enclosure of this session,
# so that it and its copies then answer at full speed. saveRDS() writes the
# sealed vectors once, with neither the entries nor their tables. As the
# seal itself holds nothing, all.equal() finds two reads of one file equal.

seal_mark <- new.env(parent = emptyenv())
# The registry: a list of slots, each the entries of one seal, and the slots
# that dropped seals left free, taken again first. A key is a slot's number:
# a key of a new name each time would be a symbol of R's, which is never
# freed.
seal_registry <- new.env(parent = emptyenv())
seal_registry$slots <- list()
seal_registry$free <- integer(0)

# The entries of the seal of `key`, or NULL.
seal_entries <- function(key) {
  if (key > length(seal_registry$slots)) return(NULL)
  seal_registry$slots[[key]]
}

seal_put <- function(key, entries) seal_registry$slots[key] <- list(entries)

# A free slot's key.
seal_new_key <- function() {
  free <- seal_registry$free
  if (!length(free)) return(length(seal_registry$slots) + 1L)
  seal_registry$free <- free[-length(free)]
  free[length(free)]
}

# The key of a seal made or adopted in this session, or NULL.
seal_key <- function(seal) {
  if (!is.environment(seal)) return(NULL)
  holder <- parent.env(seal)
  if (identical(holder, emptyenv()) || !identical(parent.env(holder), seal_mark)) return(NULL)
  get0("key", holder, inherits = FALSE)
}

# A kind of sealed object is a list:
#   class    the class of its objects
#   fields   the names of the sealed fields
#   check    function(x): the list of the sealed fields of `x` after the full
#            check, or a string that says what is wrong
#   wrong    function(arg, x, call): the error for an object not of the class
#   broken   function(arg, problem, call): the error for one that fails

# A new object of `kind` from the checked `fields` (named as kind$fields) and
# the unsealed fields `meta`.
seal_make <- function(kind, fields, meta = list()) {
  fields <- fields[kind$fields]
  seal <- new.env(parent = emptyenv())
  seal_register(seal, fields, primary = TRUE)
  structure(c(fields, meta, list(seal = seal)), class = kind$class)
}

# The entry of `x`, an object of `kind`, for the vectors it holds: at once
# when the object holds the vectors of one of its seal's entries, after the
# full check otherwise. Errors name `arg`.
seal_open <- function(x, kind, arg, call) {
  if (!inherits(x, kind$class) || !is.list(x)) kind$wrong(arg, x, call)
  seal <- .subset2(x, "seal")
  key <- seal_key(seal)
  entries <- NULL
  if (!is.null(key)) {
    entries <- seal_entries(key)
    for (entry in entries) {
      if (identical(.subset(x, kind$fields), entry$.fields)) return(entry)
    }
  } else if (!seal_adoptable(seal)) {
    kind$broken(arg, NULL, call)
  }
  fields <- kind$check(x)
  if (is.character(fields)) kind$broken(arg, fields, call)
  seal_register(seal, fields, primary = is.null(entries))
}

# Whether `seal`, not made in this session, may become a seal of this one: an
# environment that holds nothing and that is nobody's frame or namespace, as
# a seal read back from a file is. Its enclosure is replaced.
seal_adoptable <- function(seal) {
  if (!is.environment(seal) || environmentIsLocked(seal) || nzchar(environmentName(seal)) ||
      isNamespace(seal) || identical(seal, globalenv()) || identical(seal, emptyenv()) ||
      identical(seal, baseenv())) {
    return(FALSE)
  }
  !length(ls(seal, all.names = TRUE))
}

# Registers `fields` under `seal` and returns their entry. A primary entry
# gives the seal a new key and enclosure; another one replaces the seal's
# extra entry. The entry holds the fields also as one list, `.fields`, so
# that the test of a call is one identical() of two short lists.
seal_register <- function(seal, fields, primary) {
  entry <- list2env(fields, parent = emptyenv())
  assign(".fields", fields, envir = entry)
  assign(".cache", new.env(parent = emptyenv()), envir = entry)
  lockEnvironment(entry, bindings = TRUE)
  seal_attach(seal, entry, primary)
}

# Puts `entry` under `seal`, as its primary entry or as its extra one.
seal_attach <- function(seal, entry, primary) {
  if (primary) {
    key <- seal_new_key()
    holder <- new.env(parent = seal_mark)
    assign("key", key, envir = holder)
    lockEnvironment(holder, bindings = TRUE)
    parent.env(seal) <- holder
    seal_put(key, list(entry))
    reg.finalizer(seal, seal_forget(key))
  } else {
    key <- seal_key(seal)
    seal_put(key, list(seal_entries(key)[[1L]], entry))
  }
  entry
}

# A finalizer that drops the entries of `key`; it holds the key, not the
# seal, so that the seal can be collected.
seal_forget <- function(key) {
  force(key)
  function(seal) {
    seal_put(key, NULL)
    seal_registry$free <- c(seal_registry$free, key)
  }
}

# A table derived from the vectors of `entry`, made by `make(entry)` on
# first use and kept with the entry.
seal_cached <- function(entry, what, make) {
  cache <- entry$.cache
  value <- cache[[what]]
  if (is.null(value)) {
    value <- make(entry)
    assign(what, value, envir = cache)
  }
  value
}

# An entry whose fields are made on first use, as a store makes the vectors
# of its parts (store_load.R): `field(name)` returns the checked vector of
# each of kind$fields and of each derived table named in `tables`, and is
# called whenever the entry's binding (or its cache's) is read, an active
# binding, so that a call that reads only a few fields makes only those.
# `.fields` lists them all, for the object made on the entry
# (seal_make_on()), `.meta` holds the object's unsealed fields, and
# `.small` the questions the entry answers from a small object of its own
# (entry_for(), access.R).
seal_entry_lazy <- function(kind, field, tables = character(0), meta = list(),
                            small = NULL) {
  entry <- new.env(parent = emptyenv())
  for (f in kind$fields) makeActiveBinding(f, seal_field_reader(field, f), entry)
  fields <- kind$fields
  makeActiveBinding(".fields", function() mget(fields, envir = entry), entry)
  cache <- new.env(parent = emptyenv())
  for (t in tables) makeActiveBinding(t, seal_field_reader(field, t), cache)
  assign(".cache", cache, envir = entry)
  assign(".meta", meta, envir = entry)
  if (!is.null(small)) assign(".small", small, envir = entry)
  lockEnvironment(entry, bindings = TRUE)
  entry
}

seal_field_reader <- function(field, name) {
  force(field)
  force(name)
  function(value) {
    if (!missing(value)) abort("a sealed field cannot be changed.", "argument")
    field(name)
  }
}

# The object of `kind` on `entry`, a lazy entry of seal_entry_lazy() that
# `seal` stands for: every field is made now.
seal_make_on <- function(kind, entry, seal) {
  structure(c(entry$.fields, entry$.meta, list(seal = seal)), class = kind$class)
}

# The entry of the part `what` of `x` (a taxdump, or one of its parts) for
# the functions of `kind`. A part answers through part_entry(), whose
# methods say how each kind of part is opened: an object by seal_open(), a
# part of a store by its loader (store_load.R), so that no field is made
# before it is read.
seal_part <- function(x, what, kind, arg, call) {
  part <- if (is_taxdump(x)) taxdump_slot(x, what, arg, call) else x
  part_entry(part, kind, arg, call)
}

part_entry <- function(part, kind, arg, call) UseMethod("part_entry")

part_entry.default <- function(part, kind, arg, call) seal_open(part, kind, arg, call)

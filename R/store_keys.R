# The keys of a lineage build (read_lineages()) kept in a store: the table
# of key and tax id, read from the store's files "keys.key" (a pool of
# NUL-ended UTF-8 strings) and "keys.tax_id" on first use of `$keys` or
# key_tax_ids(), checked, and kept. A taxdump without keys opens as any.

part_object.morvane_store_keys <- function(part, arg, call) {
  cache <- .subset2(part, "cache")
  if (!is.environment(cache) || !is.list(cache$store)) {
    stop_arg(arg, "holds keys of a store whose record is damaged: open the store again.", call)
  }
  keys <- get0("keys", envir = cache, inherits = FALSE)
  if (is.null(keys)) {
    keys <- store_keys_read(cache$store)
    assign("keys", keys, envir = cache)
  }
  keys
}

# The table of keys of `store`, each file verified by its hash as it is
# read, the pool holding exactly one string per tax id.
store_keys_read <- function(store) {
  fail <- store_damaged(store$dir)
  tax_id <- store_read(store, "keys.tax_id", fail)
  pool <- store_read(store, "keys.key", fail)
  n <- length(tax_id)
  ends <- pool == as.raw(0L)
  if ((n && !ends[length(pool)]) || sum(ends) != n) fail("its keys are damaged")
  key <- readBin(pool, "character", n)
  Encoding(key) <- "UTF-8"
  if (length(key) != n || !all(validUTF8(key))) fail("its keys are damaged")
  data.frame(key = key, tax_id = tax_id, stringsAsFactors = FALSE)
}

print.morvane_store_keys <- function(x, ...) {
  cat("<morvane_store_keys> the ", format(.subset2(x, "count"), big.mark = ","),
    " keys of the taxdump store '", .subset2(x, "store"), "', read on first use\n", sep = "")
  invisible(x)
}

# Reading any dump table into typed columns.

read_dmp <- function(file, types, col_names = NULL) {
  given <- check_file(file)
  stamp <- file_stamp(given)
  path <- dmp_input(given)
  codes <- dmp_type_codes(types)
  kept <- sum(codes > 0L)
  if (kept == 0L) {
    stop_arg("types", "must keep at least one field (\"integer\" or \"character\").",
      sys.call())
  }
  if (is.null(col_names)) {
    col_names <- paste0("V", seq_len(kept))
  } else {
    col_names <- check_character(col_names, "col_names", na_ok = FALSE)
    if (length(col_names) != kept) {
      stop_arg("col_names", paste0("must name the ", kept, " kept field",
        if (kept > 1L) "s", ", not ", length(col_names), "."), sys.call())
    }
    if (!all(nzchar(col_names))) {
      stop_arg("col_names", "must not contain empty names.", sys.call())
    }
    if (anyDuplicated(col_names)) {
      stop_arg("col_names", paste0("must not contain duplicated names: ",
        paste0("\"", unique(col_names[duplicated(col_names)]), "\"", collapse = ", "),
        "."), sys.call())
    }
  }
  cols <- classed_read(native_dmp_read(path, codes), "file", sys.call())
  check_stamp(given, stamp, file)
  names(cols) <- col_names
  structure(cols, class = "data.frame", row.names = .set_row_names(length(cols[[1L]])))
}

# Field types as the integer codes of the column reader: 1 integer,
# 2 character, 0 skip. Accepts the type names or those codes.
dmp_type_codes <- function(types, call = sys.call(-1)) {
  if (is.character(types) && !is.object(types)) {
    codes <- dmp_type_names[types]
    bad <- is.na(codes)
    if (any(bad)) {
      stop_arg("types", paste0("must hold \"integer\", \"character\" or \"skip\"; ",
        "unknown: ", paste0("\"", unique(types[bad]), "\"", collapse = ", "), "."),
        call)
    }
    return(unname(codes))
  }
  if (!(is.integer(types) || is.double(types)) || is.object(types)) {
    stop_arg("types", paste0("must be a character vector of field types or a vector ",
      "of type codes, not ", describe(types), "."), call)
  }
  codes <- check_integerish(types, "types", call = call)
  if (!all(codes %in% dmp_type_names)) {
    stop_arg("types",
      "must hold the codes 1 (integer), 2 (character) or 0 (skip) only.", call)
  }
  codes
}

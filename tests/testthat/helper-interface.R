# Fixtures for the tests of the user-facing functions.

sample_file <- function(name) system.file("extdata", name, package = "morvane")

# A names.dmp with one line per element of `tax_id`, `name` and `class`,
# written byte for byte (names are given in UTF-8), removed with the caller's
# frame.
local_names_dmp <- function(tax_id, name, class = "scientific name",
                            env = parent.frame()) {
  path <- withr::local_tempfile(fileext = ".dmp", .local_envir = env)
  lines <- paste0(tax_id, "\t|\t", enc2utf8(name), "\t|\t\t|\t", class, "\t|\n")
  writeBin(unlist(lapply(lines, charToRaw)), path)
  path
}

# An index whose environment is a copy of `index`'s, changed by `edit`, a
# function of the list of its fields that returns the changed list.
tampered_index <- function(index, edit) {
  fields <- edit(as.list(index$data, all.names = TRUE))
  structure(list(data = list2env(fields)), class = "morvane_name_index")
}

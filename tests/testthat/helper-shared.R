# Fixtures that the tests of every subsystem use.

# Path of a file or folder under the real dumps beside the repository
# (../shared/data); skips the calling test when they are absent.
shared_dump <- function(...) {
  path <- testthat::test_path("..", "..", "..", "shared", "data", ...)
  if (!file.exists(path)) testthat::skip("the real dumps in ../shared/data are absent")
  normalizePath(path)
}

open_fd_count <- function() length(list.files("/proc/self/fd"))

# A field of /proc/self/status in KiB, e.g. "VmRSS".
proc_status_kib <- function(field) {
  line <- grep(paste0("^", field, ":"), readLines("/proc/self/status"), value = TRUE)
  as.numeric(gsub("[^0-9]", "", line))
}

sample_file <- function(name) system.file("extdata", name, package = "morvane")

# A names.dmp with one line per element of `tax_id`, `name` and `class`, the
# strings written as their bytes whatever their encoding; removed with the
# caller's frame.
local_names_dmp <- function(tax_id, name, class = "scientific name",
                            env = parent.frame()) {
  path <- withr::local_tempfile(fileext = ".dmp", .local_envir = env)
  lines <- paste0(tax_id, "\t|\t", name, "\t|\t\t|\t", class, "\t|\n")
  writeBin(unlist(lapply(lines, charToRaw)), path)
  path
}

# A taxonomy's or an index's fields without its seal, which is the object's
# own: two reads of one file hold equal fields under different seals.
sealed_fields <- function(x) unclass(x)[names(x) != "seal"]

# The package's object `name` set to `value` until the frame `env` ends.
local_package_value <- function(name, value, env = parent.frame()) {
  ns <- asNamespace("morvane")
  saved <- get(name, envir = ns)
  put <- function(v) {
    if (bindingIsLocked(name, ns)) unlockBinding(name, ns)
    assign(name, v, envir = ns)
    lockBinding(name, ns)
  }
  put(value)
  withr::defer(put(saved), envir = env)
}

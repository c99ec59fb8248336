test_that("the library registers exactly its five .Call routines", {
  routines <- getDLLRegisteredRoutines("morvane")
  calls <- routines$.Call
  expect_identical(names(calls), c("morvane_pairwise", "morvane_dmp_read",
    "morvane_dmp_names", "morvane_block_strings", "morvane_find_names"))
  expect_identical(vapply(calls, function(r) r$numParameters, 0L, USE.NAMES = FALSE),
    c(5L, 2L, 2L, 2L, 3L))
  expect_length(routines$.C, 0)
  expect_length(routines$.Fortran, 0)
  expect_length(routines$.External, 0)
})

test_that("the shared library exports only its entry points", {
  so <- getLoadedDLLs()[["morvane"]][["path"]]
  nm <- Sys.which("nm")
  skip_if(!nzchar(nm), "nm is not available")
  out <- system2(nm, c("-D", "--defined-only", shQuote(so)), stdout = TRUE)
  syms <- sub("^.* ", "", out)
  syms <- syms[!syms %in% c("_init", "_fini", "__bss_start", "_edata", "_end")]
  expect_setequal(syms, c("R_init_morvane", "morvane_pairwise", "morvane_dmp_read",
    "morvane_dmp_names", "morvane_block_strings", "morvane_find_names"))
})

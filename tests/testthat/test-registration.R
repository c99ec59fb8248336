# The boundary between R and the library: R/native.R holds one wrapper per
# routine and the package's only .Call sites, and the library registers and
# exports exactly the routines those wrappers call.

# Every .Call in an expression, at any depth.
dot_calls <- function(e) {
  if (!is.call(e)) return(list())
  if (identical(e[[1L]], as.name(".Call"))) return(list(e))
  unlist(lapply(as.list(e), dot_calls), recursive = FALSE)
}

ns <- asNamespace("morvane")
ns_functions <- Filter(function(f) is.function(get(f, ns)), ls(ns, all.names = TRUE))
wrappers <- grep("^native_", ns_functions, value = TRUE)

test_that("each wrapper passes its own arguments, in order, to one routine", {
  for (w in wrappers) {
    fn <- get(w, ns)
    calls <- dot_calls(body(fn))
    expect_length(calls, 1)
    args <- vapply(as.list(calls[[1]])[-(1:2)], deparse, "")
    expect_identical(args, names(formals(fn)), label = w)
  }
})

test_that("no other function of the package calls .Call", {
  others <- setdiff(ns_functions, wrappers)
  sites <- others[vapply(others, function(f) length(dot_calls(body(get(f, ns)))) > 0L, NA)]
  expect_identical(sites, character(0))
})

test_that("the library registers for .Call exactly the routines the wrappers call", {
  called <- vapply(wrappers, function(w) {
    as.character(dot_calls(body(get(w, ns)))[[1]][[2L]])
  }, "")
  n_args <- vapply(wrappers, function(w) length(formals(get(w, ns))), 0L)
  routines <- getDLLRegisteredRoutines("morvane")
  calls <- routines$.Call
  expect_setequal(names(calls), called)
  params <- vapply(calls, function(r) r$numParameters, 0L)
  expect_identical(params[called], setNames(n_args, called))
  expect_length(routines$.C, 0)
  expect_length(routines$.Fortran, 0)
  expect_length(routines$.External, 0)
  # The symbols the wrappers use are the registered routines themselves.
  for (r in called) expect_s3_class(get(r, ns), "NativeSymbolInfo")
  # Callers that name a routine by its string still reach it.
  expect_identical(.Call("morvane_block_strings", as.raw(c(97, 0)), 0L, PACKAGE = "morvane"), "a")
})

test_that("the shared library exports only its entry points", {
  so <- getLoadedDLLs()[["morvane"]][["path"]]
  nm <- Sys.which("nm")
  skip_if(!nzchar(nm), "nm is not available")
  out <- system2(nm, c("-D", "--defined-only", shQuote(so)), stdout = TRUE)
  syms <- sub("^.* ", "", out)
  syms <- syms[!syms %in% c("_init", "_fini", "__bss_start", "_edata", "_end")]
  expect_setequal(syms, c("R_init_morvane", names(getDLLRegisteredRoutines("morvane")$.Call)))
})

# Fixtures for the dump reader tests.

# Writes bytes (raw vectors, and strings taken byte for byte, joined with
# nothing in between) to a temporary file that is removed with the caller's frame.
local_dmp_file <- function(..., env = parent.frame()) {
  parts <- list(...)
  bytes <- unlist(lapply(parts, function(p) if (is.raw(p)) p else charToRaw(p)))
  path <- withr::local_tempfile(.local_envir = env)
  writeBin(if (is.null(bytes)) raw() else bytes, path)
  path
}

dmp_read <- function(path, types) morvane:::native_dmp_read(path, as.integer(types))

# Runs R code in a fresh R process that sees the same libraries, and returns
# its output lines. env holds extra VAR=value settings (shell-quoted);
# input_command is a shell command whose output is piped into the process.
rscript_lines <- function(code, env = character(), input_command = NULL) {
  cmd <- paste(c(env, paste0("R_LIBS=", shQuote(paste(.libPaths(), collapse = ":"))),
    shQuote(file.path(R.home("bin"), "Rscript")), "-e", shQuote(code)), collapse = " ")
  if (!is.null(input_command)) cmd <- paste(input_command, "|", cmd)
  suppressWarnings(system(cmd, intern = TRUE))
}

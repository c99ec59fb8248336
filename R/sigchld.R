# Forked children and processx, in one session.
#
# parallel reaps the children it forks (fork.R) in a SIGCHLD handler that it
# puts in place at its first fork, and only then. processx, which runs GNU
# tar (archive_gnu_tar.R, write.R), puts its own handler in place when it
# first starts a process and, unless told so when it is loaded, does not
# pass the signal on to the handler it replaced. Children forked after that
# are never reaped: they stay as zombies, and when R exits parallel waits ten
# seconds for them and then says "Error while shutting down parallel:
# unable to terminate some child processes". processx passes the signal on
# when PROCESSX_NOTIFY_OLD_SIGCHLD is set as it loads, so it is set here,
# while processx is not loaded yet, unless the user has set it.
.onLoad <- function(libname, pkgname) {
  if (!isNamespaceLoaded("processx") && !nzchar(Sys.getenv("PROCESSX_NOTIFY_OLD_SIGCHLD"))) {
    Sys.setenv(PROCESSX_NOTIFY_OLD_SIGCHLD = "true")
  }
}

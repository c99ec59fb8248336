#' morvane: fast taxonomy dump files in R
#'
#' Reads taxonomy dump files, indexes their names and computes taxonomic
#' distances in native code.
#' @keywords internal
"_PACKAGE"

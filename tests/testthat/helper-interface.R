# Fixtures for the tests of the user-facing functions.

# A copy of `index` with its fields changed by `edit`, a function of the list
# of its fields that returns the changed list, under a seal of its own, as
# an index read back from a file or built by hand would have.
tampered_index <- function(index, edit) {
  fields <- edit(unclass(index)[names(index) != "seal"])
  structure(c(fields, list(seal = new.env(parent = emptyenv()))),
    class = "morvane_name_index")
}

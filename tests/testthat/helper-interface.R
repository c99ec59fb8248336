# Fixtures for the tests of the user-facing functions.

# An index whose environment is a copy of `index`'s, changed by `edit`, a
# function of the list of its fields that returns the changed list.
tampered_index <- function(index, edit) {
  fields <- edit(as.list(index$data, all.names = TRUE))
  structure(list(data = list2env(fields)), class = "morvane_name_index")
}

# One vocabulary across the exported functions: `x` first for whatever takes
# a taxdump or one of its parts, `tax_ids` for tax ids, `names` for name
# queries, `as_names` for the switch that gives names instead of tax ids.
# The old names of renamed arguments still work, with a classed warning.

exported <- function() {
  ns <- asNamespace("morvane")
  fns <- getNamespaceExports("morvane")
  fns <- fns[vapply(fns, function(f) is.function(get(f, ns)), NA)]
  stats::setNames(lapply(fns, function(f) formals(get(f, ns))), fns)
}

test_that("every exported function follows the argument vocabulary", {
  old <- c("index", "taxonomy", "tax_id")
  # `names` is the name queries only; as a switch it was renamed.
  switch_named_names <- c("read_taxdump", "taxon_lineage", "taxon_ranks")
  for (f in names(fm <- exported())) {
    args <- names(fm[[f]])
    body_text <- paste(deparse(body(get(f, asNamespace("morvane")))), collapse = "\n")
    # An old name is kept only as a deprecated alias, handed to renamed_args().
    for (a in intersect(args, c(old, if (f %in% switch_named_names) "names"))) {
      expect_match(body_text, paste0("renamed_args\\(.*", a), info = paste(f, a))
    }
    deprecated <- intersect(args, c(old, if (f %in% switch_named_names) "names"))
    takes_taxa <- any(c("tax_ids", "names", "as_names", "ranks", "groups", "lineages") %in%
      setdiff(args, deprecated))
    if (takes_taxa && f != "clean_names") {
      expect_identical(args[[1]], "x", info = f)
    }
    if ("as_names" %in% args) {
      expect_identical(deparse(fm[[f]]$as_names), "has_names(x)", info = f)
    }
  }
})

test_that("old argument names still work, with a warning", {
  archive <- system.file("extdata", "taxdump.tar.gz", package = "morvane")
  td <- read_taxdump(archive)
  cases <- list(
    list(quote(find_taxa(index = td, names = "Escherichia coli")),
      quote(find_taxa(td, "Escherichia coli"))),
    list(quote(taxon_names(index = td, tax_ids = 562)), quote(taxon_names(td, 562))),
    list(quote(taxon_dist(taxonomy = td, tax_ids = c(562, 9606))),
      quote(taxon_dist(td, c(562, 9606)))),
    list(quote(taxon_descendants(td, tax_id = 561)), quote(taxon_descendants(td, 561))),
    list(quote(taxon_lineage(td, 562, names = TRUE)), quote(taxon_lineage(td, 562, as_names = TRUE))),
    list(quote(taxon_ranks(td, 562, names = FALSE)), quote(taxon_ranks(td, 562, as_names = FALSE))),
    list(quote(read_taxdump(archive, names = FALSE)), quote(read_taxdump(archive, read_names = FALSE)))
  )
  for (case in cases) {
    expect_warning(old <- eval(case[[1]]), class = "morvane_warning_deprecated")
    expect_true(isTRUE(all.equal(old, eval(case[[2]]))), info = deparse(case[[1]]))
  }
})

test_that("the package's help page lists every exported function", {
  rd <- tools::Rd_db("morvane")
  page <- rd[[grep("morvane-package", names(rd))]]
  text <- paste(utils::capture.output(tools::Rd2txt(page, options = list(underline_titles = FALSE))),
    collapse = " ")
  fns <- names(exported())
  listed <- vapply(fns, function(f) grepl(paste0("\\b", f, "\\b"), text), NA)
  expect_true(all(listed), info = paste(fns[!listed], collapse = ", "))
})

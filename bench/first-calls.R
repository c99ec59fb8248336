# Is each exported function's first call, in a fresh process, as fast as its
# floor?
#
# On the full-scale taxdump of write_full_taxdump() (bench/lib/build.R) and
# its store, each function that does real work at scale is called twice in a
# fresh R process: its first call and its second, on the same input, made
# beforehand and loaded untimed in the process's setup (the store opened and
# both of its parts loaded, for the functions that take a taxdump). Its
# floor:
#   - for a function that calls the native routines, their own first calls
#     in another fresh process with the same setup, on the very arguments
#     that the function handed them (recorded here beforehand), the R work
#     between them left out;
#   - for a function that calls none (pure R over the taxonomy's vectors),
#     its second call.
# Target: first call <= 1.2x the floor. Where the floor is the routines',
# the process times them twice, and the R work around them (the call less
# its routines) of the first call and of the second tell whether a missed
# target is paid on every call or on the first only.
#
# Sizes: 1,000,000 names for the name lookups (a tenth changed to find
# nothing; tens of millions of rows from find_taxa(), as names such as
# "environmental samples" match thousands of taxa; exact matching only),
# 1,000,000 tax ids for the per-taxon lookups (taxon_rank(), taxon_parent(),
# taxon_names(), taxon_current()), 100,000 tax ids for the climbs
# (taxon_lineage(), taxon_ranks(), taxon_lineage_string()), 1,000,000
# groups of 1 to 10 tax ids for taxon_lca(), 1,000,000 lineage strings
# (10,000 distinct) for taxon_resolve(), 2,000 taxa for taxon_dist(), 1,000
# for taxon_subtree(), a taxon with about a million below for
# taxon_descendants(); the readers read the dump's own files, and
# open_taxdump() opens the store and loads both its parts whole. taxon_subtree()
# runs with ape loaded in the setup, and once more in a process that loads
# ape in the first call. The store's two functions have the second call for
# their floor: their only routine call makes the few rank strings. Left out
# as trivial or not of this kind: clean_names() (text work on the queries,
# no taxonomy), morvane_demo(), taxdump_download(), taxdump_dir(),
# taxdump(), taxdump_cache() and the print methods.
#
# Rounds alternate the processes (MORVANE_BENCH_ROUNDS, default 5); medians.
# Run: Rscript bench/first-calls.R   (MORVANE_BENCH_SMALL=1 for a quick run)

# The shared bench code, in bench/lib/ beside this script.
source(file.path(dirname(sub("^--file=", "", grep("^--file=", c(commandArgs(FALSE), "--file=bench/."), value = TRUE)[1])), "lib", "common.R"), chdir = TRUE)
suppressPackageStartupMessages(library(morvane))

small <- bench_small()
rounds <- as.integer(Sys.getenv("MORVANE_BENCH_ROUNDS", if (small) "1" else "5"))
d <- bench_taxdump_dir("first", store = TRUE)
dir <- d$dir
src <- d$src
store <- d$store
scale <- if (small) 0.02 else 1
num <- function(n) format(n, big.mark = ",", scientific = FALSE)

# --- The inputs, made here and saved for the processes ----------------------
x <- open_taxdump(store)
tx <- morvane:::as_taxonomy(x)
ids <- tx$tax_id
n <- length(ids)
set.seed(3)
m_names <- as.integer(1e6 * scale)
m_ids <- as.integer(1e6 * scale)
m_climb <- as.integer(1e5 * scale)
n_groups <- as.integer(1e6 * scale)
size <- sample.int(10L, n_groups, replace = TRUE)
# Current tax ids, with a tenth merged and a tenth deleted.
current_ids <- sample(ids, m_ids, replace = TRUE)
gone <- sample.int(m_ids, m_ids %/% 5L)
half <- seq_len(length(gone) %/% 2L)
current_ids[gone[half]] <- sample(x$merged$old_tax_id, length(half), replace = TRUE)
current_ids[gone[-half]] <- sample(x$deleted, length(gone) - length(half), replace = TRUE)
# The taxon whose subtree is closest to a million nodes (a fiftieth of the
# tree in small mode), among the taxa of the top levels: from the pre-order,
# a taxon's subtree ends where the next taxon of its depth or above starts.
top <- which(tx$depth <= 4L)
pos <- tx$position[top]
o <- order(pos)
below <- rep.int(NA_integer_, length(top))
for (dd in 1:4) {
  at <- o[tx$depth[top[o]] <= dd]
  p <- pos[at]
  end <- c(p[-1L], n + 1L) - 1L
  here <- tx$depth[top[at]] == dd
  below[at[here]] <- (end - p)[here]
}
want <- if (small) n %/% 50L else 1e6
big <- ids[top[which.min(abs(below - want))]]
strings <- taxon_lineage_string(x, sample(ids, 10000L * scale))
inputs <- list(
  queries = bench_name_queries(src, m_names),
  ids = sample(ids, m_ids, replace = TRUE),
  climb = sample(ids, m_climb),
  current = current_ids,
  lca_groups = rep.int(seq_len(n_groups), size),
  lca_ids = sample(ids, sum(size), replace = TRUE),
  dist = sample(ids, 2000L),
  subtree = sample(ids, 1000L * if (small) 0.1 else 1),
  big = big,
  lineages = strings[sample.int(length(strings), 1e6 * scale, replace = TRUE)])
inputs_file <- file.path(dir, "inputs.rds")
saveRDS(inputs, inputs_file)
cat(sprintf("taxdump: %s nodes; descendants of tax id %d: %s\n", num(n), big,
  num(length(taxon_descendants(x, big)))))
rm(strings, current_ids)

# --- The contenders -----------------------------------------------------------
# Each takes `a`, the environment of its process's setup: a$x the opened
# store, a$i the inputs, a$src the dump folder, a$store the store, a$out a
# folder for written stores. Its value is dropped at once, as a script's
# would be that did not keep it.
# A call of the package's function `fn` on the opened taxdump and the inputs
# of `a$i` named by `inputs` (and `extra` arguments), written out as code so
# that, sent to a fresh process with its code only, it needs nothing from
# here; `quiet` drops its warnings.
on_taxdump <- function(fn, inputs, extra = list(), quiet = FALSE) {
  args <- lapply(inputs, function(i) bquote(a$i[[.(i)]]))
  call <- as.call(c(as.name(fn), quote(a$x), args, extra))
  if (quiet) call <- call("suppressWarnings", call)
  eval(bquote(function(a) {
    v <- .(call)
    NULL
  }))
}
calls <- list(
  read_dmp = function(a) {
    v <- read_dmp(file.path(a$src, "names.dmp"), c("integer", "character", "skip", "character"))
    NULL
  },
  name_index = function(a) {
    v <- name_index(file.path(a$src, "names.dmp"))
    NULL
  },
  read_taxonomy = function(a) {
    v <- read_taxonomy(file.path(a$src, "nodes.dmp"))
    NULL
  },
  read_taxdump = function(a) {
    v <- read_taxdump(a$src)
    NULL
  },
  open_taxdump = function(a) {
    # The open and the loads of both parts whole, as the first bulk queries
    # make them.
    v <- open_taxdump(a$store)
    invisible(v$taxonomy)
    invisible(v$names)
    NULL
  },
  save_taxdump = function(a) {
    a$saved <- a$saved + 1L
    save_taxdump(a$x, file.path(a$out, paste0("s", Sys.getpid(), "-", a$saved)))
    NULL
  },
  find_taxa = on_taxdump("find_taxa", "queries"),
  taxon_id = on_taxdump("taxon_id", "queries", quiet = TRUE),
  taxon_names = on_taxdump("taxon_names", "ids"),
  taxon_rank = on_taxdump("taxon_rank", "ids"),
  taxon_parent = on_taxdump("taxon_parent", "ids"),
  taxon_current = on_taxdump("taxon_current", "current", extra = list(status = TRUE)),
  taxon_lineage = on_taxdump("taxon_lineage", "climb"),
  taxon_ranks = on_taxdump("taxon_ranks", "climb"),
  taxon_lineage_string = on_taxdump("taxon_lineage_string", "climb"),
  taxon_resolve = on_taxdump("taxon_resolve", "lineages"),
  taxon_lca = on_taxdump("taxon_lca", c("lca_ids", "lca_groups")),
  taxon_descendants = on_taxdump("taxon_descendants", "big"),
  taxon_subtree = on_taxdump("taxon_subtree", "subtree"),
  # The same, in a process that has not loaded ape yet.
  "taxon_subtree, loading ape" = on_taxdump("taxon_subtree", "subtree"),
  taxon_dist = on_taxdump("taxon_dist", "dist")
)
# The functions that read files start from nothing; the others from the
# opened store with its parts loaded.
from_files <- c("read_dmp", "name_index", "read_taxonomy", "read_taxdump", "open_taxdump")
# The package whose tree taxon_subtree() makes is loaded in the setup, as a
# script that works with the tree has it; one row shows its load in the
# first call.
with_ape <- "taxon_subtree"

# The setup of every process: the store opened and its parts loaded (unless
# the function reads files), the inputs read, the recorded routine calls
# read with their references to the store's vectors resolved, then a full
# collection.
setup <- function(args) {
  a <- list(src = args$src, store = args$store, out = args$out, saved = 0L)
  if (args$ape) loadNamespace("ape")
  if (args$open) {
    x <- open_taxdump(args$store)
    invisible(x$taxonomy)
    invisible(x$names)
    a$x <- x
    a$i <- readRDS(args$inputs)
  }
  if (!is.null(args$recorded)) {
    entries <- if (args$open) list(names = morvane:::index_open(a$x),
      taxonomy = morvane:::as_taxonomy(a$x))
    a$calls <- lapply(readRDS(args$recorded), function(k) {
      k$args <- lapply(k$args, function(v) {
        if (inherits(v, "bench_ref")) get(v$field, envir = entries[[v$part]]) else v
      })
      k
    })
  }
  invisible(gc())
  a
}

# --- The routine calls of each function, recorded ------------------------------
# Each native routine's wrapper is replaced, while the function runs once
# here, by one that keeps its arguments; an argument that is one of the
# store's vectors is kept as a reference to it, so that the routines' process
# reads it from its own opened store, as the function's process does.
ns <- asNamespace("morvane")
routines <- c("native_dmp_read", "native_dmp_names", "native_find_names",
  "native_block_strings", "native_pairwise")
record <- function(name) {
  kept <- list()
  entries <- list(names = morvane:::index_open(x), taxonomy = morvane:::as_taxonomy(x))
  as_ref <- function(v) {
    for (p in names(entries)) {
      for (f in ls(entries[[p]])) {
        w <- get(f, envir = entries[[p]])
        if (length(v) > 1000L && identical(typeof(w), typeof(v)) &&
          length(w) == length(v) && identical(w, v)) {
          return(structure(list(part = p, field = f), class = "bench_ref"))
        }
      }
    }
    v
  }
  original <- mget(routines, envir = ns)
  for (r in routines) {
    wrapper <- local({
      r <- r
      f <- original[[r]]
      function(...) {
        kept[[length(kept) + 1L]] <<- list(name = r, args = lapply(list(...), as_ref))
        f(...)
      }
    })
    unlockBinding(r, ns)
    assign(r, wrapper, envir = ns)
  }
  on.exit(for (r in routines) {
    assign(r, original[[r]], envir = ns)
    lockBinding(r, ns)
  })
  a <- list2env(list(x = x, i = inputs, src = src, store = store, out = dir, saved = 0L))
  calls[[name]](a)
  kept
}
# The store's two functions are left without (see above).
recorded <- list()
for (k in setdiff(names(calls), c("open_taxdump", "save_taxdump", "taxon_subtree, loading ape"))) {
  kept <- record(k)
  if (length(kept)) {
    if (k == "find_taxa") find_rows <- length(kept[[length(kept)]]$args[[2L]])
    recorded[[k]] <- file.path(dir, paste0("calls-", k, ".rds"))
    saveRDS(kept, recorded[[k]])
    # Steps in the routines' process, one per recorded call, all of them
    # twice: their first calls, then their second.
    recorded_steps <- lapply(rep(seq_along(kept), 2L), function(j) {
      f <- eval(bquote(function(a) {
        k <- a$calls[[.(j)]]
        v <- do.call(get(k$name, envir = asNamespace("morvane")), k$args)
        NULL
      }))
      bench_strip(f)
    })
    names(recorded_steps) <- paste0(rep(c("first", "second"), each = length(kept)), "_",
      vapply(kept, `[[`, "", "name"))
    attr(recorded[[k]], "steps") <- recorded_steps
  }
}
rm(x, tx, inputs)
invisible(gc())

# --- The runs -----------------------------------------------------------------
args_of <- function(k, routines = FALSE) {
  list(src = src, store = store, out = dir, inputs = inputs_file,
    open = !k %in% from_files, ape = k %in% with_ape,
    recorded = if (routines) as.vector(recorded[[k]]))
}
one_round <- function() {
  out <- list()
  for (k in names(calls)) {
    t <- bench_fresh(list(first = calls[[k]], second = calls[[k]]), args_of(k), setup,
      gc_first = FALSE, dir = dir)
    row <- c(first = t["first", "seconds"], second = t["second", "seconds"],
      first_gc = t["first", "gc_seconds"], second_gc = t["second", "gc_seconds"],
      routines = NA_real_, routines_gc = NA_real_, routines_second = NA_real_)
    if (!is.null(recorded[[k]])) {
      r <- bench_fresh(attr(recorded[[k]], "steps"), args_of(k, TRUE), setup,
        gc_first = FALSE, dir = dir)
      first <- startsWith(rownames(r), "first_")
      row[["routines"]] <- sum(r[first, "seconds"])
      row[["routines_gc"]] <- sum(r[first, "gc_seconds"])
      row[["routines_second"]] <- sum(r[!first, "seconds"])
    }
    unlink(list.files(dir, "^s[0-9]+-", full.names = TRUE), recursive = TRUE)
    out[[k]] <- row
  }
  do.call(rbind, out)
}
times <- lapply(seq_len(rounds), function(r) one_round())
med <- apply(simplify2array(times), c(1, 2), stats::median)

floor_of <- ifelse(is.na(med[, "routines"]), med[, "second"], med[, "routines"])
ratio <- med[, "first"] / floor_of
# The R work around the routines, in the first call and in the second; a
# missed target is the second call's when its R work alone exceeds a fifth
# of the floor.
r_first <- med[, "first"] - med[, "routines"]
r_second <- med[, "second"] - med[, "routines_second"]
every <- !is.na(r_second) & r_second > 0.2 * floor_of
verdict <- ifelse(ratio <= 1.2, "yes", ifelse(every, "no: every call", "no: first call"))
cat(sprintf("\nfind_taxa(): %s rows; fresh process each, median of %d round%s (seconds;",
  num(find_rows), rounds, if (rounds > 1L) "s" else ""), "collector in brackets):\n")
cat(sprintf("  %-27s %14s %14s %14s %7s %7s %14s  %s\n", "function", "first", "second",
  "routines' 1st", "ratio", "1st/2nd", "R work 1st/2nd", "target met"))
cell <- function(s, g) ifelse(is.na(s), "", sprintf("%6.3f (%.2f)", s, g))
work <- ifelse(is.na(r_first), "", sprintf("%6.3f/%.3f", r_first, r_second))
cat(sprintf("  %-27s %14s %14s %14s %6.2fx %6.2fx %14s  %s\n", rownames(med),
  cell(med[, "first"], med[, "first_gc"]), cell(med[, "second"], med[, "second_gc"]),
  cell(med[, "routines"], med[, "routines_gc"]), ratio,
  med[, "first"] / med[, "second"], work, verdict), sep = "")
cat("\nratio: the first call over the routines' first calls, or over the second",
  "call for a function without routines; target <= 1.2x. R work: the call less",
  "its routines (first calls, then second calls, of the routines); \"every call\":",
  "the second call's R work alone is over a fifth of the floor.\n", fill = 78)
unlink(dir, recursive = TRUE)

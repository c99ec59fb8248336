// Shared by the fuzz targets.
#ifndef MORVANE_FUZZ_REFERENCE_H
#define MORVANE_FUZZ_REFERENCE_H

#include <cstdlib>

// Marks the plain reference code that a target checks against. It is left
// out of coverage tracing (and kept out of line, so that it stays so):
// tracing its comparisons costs most of the run time and tells the fuzzer
// nothing about the code under test.
#define FUZZ_REFERENCE __attribute__((no_sanitize("coverage"), noinline))

// A broken invariant: abort, so that libFuzzer saves the input.
inline void fuzz_check(bool ok) {
  if (!ok) abort();
}

#endif

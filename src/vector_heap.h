// Room in R's vector heap for the strings a routine is about to make.
//
// R starts a full collection whenever its vector heap is full, and after
// each one raises the heap's limit by a fifth only, while it raises its
// limit on the count of objects by extrapolating their growth. A routine
// that makes millions of strings, whose text lives in the vector heap, would
// so go through several full collections that the vector heap alone starts,
// each one marking every string made so far: at 4 million names, more
// collection time than the strings' own making. A single large request
// instead raises the limit in one step (R sets it to what is in use plus the
// request), at a time when little is live.
//
// The request is a raw vector that is never written, so the system lends no
// memory for it, and never protected, so the next collection frees it; its
// room stays in R's limit. A request that R refuses (a limit set with
// mem.maxVSize, or no address space) only loses the speed-up: the error is
// caught and the call goes on.
#ifndef MORVANE_VECTOR_HEAP_H
#define MORVANE_VECTOR_HEAP_H

#include <cstdint>

#ifndef R_NO_REMAP
#define R_NO_REMAP
#endif
#include <Rinternals.h>

namespace {

// Below this many bytes the strings fit in the room that R keeps anyway,
// and the request (an R-level tryCatch) would cost more than it saves.
const uint64_t vector_heap_reserve_min = UINT64_C(8) << 20;  // 8 MiB

inline SEXP vector_heap_request(void *bytes) {
  Rf_allocVector(RAWSXP, static_cast<R_xlen_t>(*static_cast<uint64_t *>(bytes)));
  return R_NilValue;
}

inline SEXP vector_heap_declined(SEXP, void *) { return R_NilValue; }

// Makes room for about `bytes` bytes of strings.
inline void vector_heap_reserve(uint64_t bytes) {
  if (bytes < vector_heap_reserve_min) return;
  R_tryCatchError(vector_heap_request, &bytes, vector_heap_declined, NULL);
}

}  // namespace

#endif  // MORVANE_VECTOR_HEAP_H

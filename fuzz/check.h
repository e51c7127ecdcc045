// Invariant checks of the fuzz targets: a broken one names itself, then aborts so that libFuzzer
// keeps the input.
#ifndef MELVAR_FUZZ_CHECK_H
#define MELVAR_FUZZ_CHECK_H

#include <cstdio>
#include <cstdlib>

#define FUZZ_CHECK(condition)                                                                \
  do {                                                                                       \
    if (!(condition)) {                                                                      \
      std::fprintf(stderr, "%s:%d: invariant broken: %s\n", __FILE__, __LINE__, #condition); \
      std::abort();                                                                          \
    }                                                                                        \
  } while (0)

#endif  // MELVAR_FUZZ_CHECK_H

#pragma once
// What every fuzz target shares: a check that stops the run with the failed
// condition (libFuzzer then keeps the input that broke it), whatever the
// build's NDEBUG.
#include <cstdio>
#include <cstdlib>

#define FUZZ_CHECK(cond)                                                                     \
  do {                                                                                       \
    if (!(cond)) {                                                                           \
      std::fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond);         \
      std::abort();                                                                          \
    }                                                                                        \
  } while (false)

// Shared by the fuzz targets: a broken invariant stops the run with the input that broke it.
#pragma once

#include <cstdio>

namespace kavro::fuzz {

inline void Check(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "invariant broken: %s\n", what);
  __builtin_trap();
}

}  // namespace kavro::fuzz

// Owner of memory from malloc/calloc/strdup: freed exactly once, so a failed
// step in a chain of allocations needs no unwinding by hand.
#pragma once

#include <cstdlib>
#include <memory>

namespace qfw {

struct FreeDeleter {
  void operator()(void* p) const { free(p); }
};

template <typename T>
using unique_cptr = std::unique_ptr<T, FreeDeleter>;

}  // namespace qfw

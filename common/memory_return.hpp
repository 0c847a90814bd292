#pragma once
// Freed memory of a large message goes back to the system away from the
// event loop: a thread of its own returns it, at most once every
// kMemoryReturnInterval however many messages ask, so that what one worker
// thread's allocator pools keep of a large message cannot add to what the
// next one, read on another thread, holds; and no event-loop thread ever
// stops to return memory itself.
#include <chrono>
#include <cstdint>

namespace corvelin {

inline constexpr std::chrono::milliseconds kMemoryReturnInterval{250};

// Asks for freed memory to be returned soon; returns at once.
void return_freed_memory_soon();

// How many returns have run, and the longest one took (for tests and benches).
struct MemoryReturns {
  std::uint64_t runs = 0;
  std::chrono::microseconds longest{0};
};
MemoryReturns memory_returns();

}  // namespace corvelin

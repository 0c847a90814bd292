#pragma once
// Freed memory of a large message goes back to the system away from the
// event loop: a thread of its own returns it, at most once every
// kMemoryReturnInterval however many messages ask, so that what one worker
// thread's allocator pools keep of a large message cannot add to what the
// next one, read on another thread, holds; and no event-loop thread ever
// stops to return memory itself. The thread is made once, at start-up,
// before any connection: asking never makes a thread or allocates (it runs
// from destructors), and when the thread could not be made, asking does
// nothing and freed memory stays with the allocator.
#include <chrono>
#include <cstdint>

namespace corvelin {

inline constexpr std::chrono::milliseconds kMemoryReturnInterval{250};

// Makes the memory-return thread (named "memory-return"), once per process;
// true once it runs. When it cannot be made (no memory for its stack, a
// thread limit), one WARN says so, false is returned, and the process goes
// on without returns; a later call neither tries again nor warns again.
bool start_memory_return();

// Asks for freed memory to be returned soon; returns at once. Allocates
// nothing and never fails: nothing happens before start_memory_return() has
// made the thread, or when it could not.
void return_freed_memory_soon() noexcept;

// How many returns have run, and the longest one took (for tests and benches).
struct MemoryReturns {
  std::uint64_t runs = 0;
  std::chrono::microseconds longest{0};
};
MemoryReturns memory_returns();

}  // namespace corvelin

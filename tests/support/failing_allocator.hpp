#pragma once
// A test binary's own global operator new, which a test can arm to throw
// std::bad_alloc at the Nth allocation of one thread, as memory running out
// would: a test makes each allocation of an operation fail in turn and checks
// what the operation left. Unarmed, it is malloc and free. Only binaries that
// link tests/support/failing_allocator.cpp have it (core_tests).
#include <cstddef>
#include <cstdint>

namespace corvelin::testing {

// Arms the calling thread: its `nth` allocation from now (1: the next) throws,
// then the thread is unarmed again. 0 disarms.
void fail_allocation_at(std::size_t nth);
// Whether the calling thread is still armed (its failure has not struck).
bool allocation_failure_armed();
// How many armed failures have struck, in every thread.
std::uint64_t allocation_failures_struck();

// Runs `attempt(n)` for n = 1, 2, ...: `attempt` arms the thread (or
// threads) it means to fail at the nth allocation and runs the operation,
// then checks what the failure left. Stops at the first n whose attempt no
// armed failure struck (the operation made fewer allocations), and returns
// it; gives up past `limit`.
template <class Attempt>
std::size_t fail_each_allocation(Attempt&& attempt, std::size_t limit = 10000) {
  for (std::size_t n = 1; n <= limit; ++n) {
    const auto before = allocation_failures_struck();
    attempt(n);
    fail_allocation_at(0);
    if (allocation_failures_struck() == before) return n;
  }
  return limit + 1;
}

}  // namespace corvelin::testing

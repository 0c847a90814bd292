#pragma once
// A test binary's own global operator new, which a test can arm to throw
// std::bad_alloc at the Nth allocation of one thread, as memory running out
// would: a test makes each allocation of an operation fail in turn and checks
// what the operation left. Unarmed, it is malloc and free. Only binaries that
// link tests/support/failing_allocator.cpp have it (core_tests, oom_tests).
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace corvelin::testing {

// How an armed thread fails. Transient: the Nth allocation alone, as a
// passing shortage would. Persistent: the Nth and every later one until the
// thread is disarmed, as memory that ran out and stays out: what runs while
// the failure unwinds (destructors, handlers, the failure's own log line)
// gets no memory either.
enum class AllocationFailure { Transient, Persistent };
inline constexpr AllocationFailure kAllocationFailureModes[] = {AllocationFailure::Transient,
                                                                AllocationFailure::Persistent};
std::string_view allocation_failure_name(AllocationFailure mode);

// Arms the calling thread: its `nth` allocation from now (1: the next) throws,
// and, transient, the thread is unarmed again. 0 disarms.
void fail_allocation_at(std::size_t nth, AllocationFailure mode = AllocationFailure::Transient);
// Whether the calling thread is still armed and its failure has not struck.
bool allocation_failure_armed();
// How many armed failures have struck, in every thread (a persistent one
// counts once, at its first refusal).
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

// The attempt under way, for the report of a process that ends in
// std::terminate: a failure that a destructor or a noexcept function could
// not take names the case, the allocation and the mode that made it. The
// name is copied (cut at 200 bytes); noting allocates nothing.
void note_failing_attempt(std::string_view case_name, std::size_t n, AllocationFailure mode) noexcept;
void clear_failing_attempt() noexcept;
// Installs the std::terminate handler that writes the attempt noted (if
// any) to standard error, with one write and no allocation, then aborts.
void report_failing_attempt_at_terminate();

// How many allocations an operation made, as each mode's run counted them.
struct AllocationsMade {
  std::size_t transient = 0;
  std::size_t persistent = 0;
};

// fail_each_allocation in both modes: `attempt(n, mode)` arms the threads it
// means to fail with `mode`, disarms them after, and checks what the failure
// left. Each attempt is noted for the terminate handler, installed here, so
// that a process that ends names the case, the allocation and the mode.
template <class Attempt>
AllocationsMade fail_each_allocation_both_ways(std::string_view case_name, Attempt&& attempt,
                                               std::size_t limit = 10000) {
  report_failing_attempt_at_terminate();
  AllocationsMade made;
  for (const AllocationFailure mode : kAllocationFailureModes) {
    const std::size_t last = fail_each_allocation(
        [&](std::size_t n) {
          note_failing_attempt(case_name, n, mode);
          attempt(n, mode);
        },
        limit);
    (mode == AllocationFailure::Persistent ? made.persistent : made.transient) = last - 1;
  }
  clear_failing_attempt();
  return made;
}

}  // namespace corvelin::testing

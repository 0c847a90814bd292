#pragma once
// What the out-of-memory tests share: running one step of a request's life
// on the runtime's worker with that thread's Nth allocation failing, as the
// connection's task would meet it, and the checks every attempt makes after.
// Arming is per thread: a step that hands part of its work to another thread
// (the blocking pool, the quarantine writer) has that part run with memory.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <new>
#include <string>
#include <string_view>
#include <utility>

#include "common/asio.hpp"
#include "common/message_budget.hpp"
#include "support/failing_allocator.hpp"

namespace corvelin::testing {

// How a step under a failing allocation ended.
struct StepEnd {
  // std::bad_alloc left the step: the connection's task catches it and the
  // connection ends ("connection ended: out of memory").
  bool out_of_memory = false;
  // The step gave up on its own (a closing outcome, a refused reply).
  bool closed = false;
};

// Runs `step()` (a Task<bool>, true: the connection goes on) with the calling
// worker's `n`th allocation failing in `mode`, and disarms it after,
// whatever the step did. Whatever the step's frames hold goes while the
// thread is still armed, as it would when the failure unwinds the
// connection's task.
template <class Step>
Task<StepEnd> run_failing(std::size_t n, AllocationFailure mode, Step step) {
  StepEnd end;
  fail_allocation_at(n, mode);
  try {
    end.closed = !co_await step();
  } catch (const std::bad_alloc&) {
    end.out_of_memory = true;
  }
  fail_allocation_at(0);
  co_return end;
}

// The same for a step that runs on the calling thread: `step()` returns
// true when the connection goes on.
template <class Step>
StepEnd fail_here(std::size_t n, AllocationFailure mode, Step&& step) {
  StepEnd end;
  fail_allocation_at(n, mode);
  try {
    end.closed = !step();
  } catch (const std::bad_alloc&) {
    end.out_of_memory = true;
  }
  fail_allocation_at(0);
  return end;
}

// A connection's share counted against a budget of the test's own, so that
// what the step left charged shows, allowance included.
struct CountedShare {
  MessageBudget budget{std::uint64_t{1} << 30};
  MessageGuard share{budget};

  // Nothing the step charged is still held once it is over.
  void expect_all_given_back(std::size_t n, AllocationFailure mode) const {
    EXPECT_EQ(share.held(), 0u) << "allocation " << n << ", " << allocation_failure_name(mode);
    EXPECT_EQ(budget.held(), 0u) << "allocation " << n << ", " << allocation_failure_name(mode);
  }
};

// Every allocation of `produce()`, a step on the calling thread that gives
// a text saying what it made, fails in turn in both modes: the text is the
// usual one unless std::bad_alloc left the step (its caller's way out:
// the request's -32603 or the connection's end), and the usual one again
// once memory is back. `after()` checks what a failure left.
template <class Produce, class After>
AllocationsMade expect_usual_or_out_of_memory(std::string_view case_name, Produce produce, After after) {
  const std::string usual = produce();
  return fail_each_allocation_both_ways(case_name, [&](std::size_t n, AllocationFailure mode) {
    std::string made;
    const StepEnd end = fail_here(n, mode, [&] {
      made = produce();
      return true;
    });
    if (!end.out_of_memory) {
      EXPECT_EQ(made, usual) << "allocation " << n << ", " << allocation_failure_name(mode);
    }
    after(n, mode);
    EXPECT_EQ(produce(), usual) << "after allocation " << n << ", " << allocation_failure_name(mode);
  });
}

// Prints what a case cost, for the record of how long the harness runs.
inline void report_allocations(std::string_view case_name, const AllocationsMade& made) {
  std::printf("[ allocs   ] %.*s: %zu transient, %zu persistent\n", static_cast<int>(case_name.size()),
              case_name.data(), made.transient, made.persistent);
}

}  // namespace corvelin::testing

#include "common/memory_return.hpp"

#include <dlfcn.h>
#include <malloc.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/message_budget.hpp"
#include "common/runtime.hpp"
#include "support/address_space.hpp"
#include "support/budget_charge_access.hpp"
#include "support/log_capture.hpp"

namespace {

// Every thread that ran malloc_trim in this test binary, by kernel thread id.
std::mutex g_trims_mutex;
std::vector<pid_t> g_trim_threads;  // guarded by g_trims_mutex

}  // namespace

// Stands in for the C library's malloc_trim in this binary, recording the
// thread that calls it: whoever returns memory does it through here.
extern "C" int malloc_trim(size_t pad) noexcept {
  using Trim = int (*)(size_t) noexcept;
  static const auto real = reinterpret_cast<Trim>(::dlsym(RTLD_NEXT, "malloc_trim"));
  {
    std::lock_guard lock(g_trims_mutex);
    g_trim_threads.push_back(static_cast<pid_t>(::syscall(SYS_gettid)));
  }
  return real != nullptr ? real(pad) : 0;
}

namespace corvelin {
namespace {

using namespace std::chrono_literals;
using Charge = corvelin::BudgetChargeAccess;
constexpr std::size_t kLargeGiveBack = kReturnedToSystemBytes;

// A large charge that goes (its destructor gives it back, as a message's
// memory does) while its budget is more than half taken: an ask.
void give_back_large_under_pressure() {
  MessageBudget budget(kLargeGiveBack + kLargeGiveBack / 2);
  MessageGuard share(budget);
  BudgetCharge charge(&share);
  if (!Charge::hold(charge, kLargeGiveBack + kConnectionAllowanceBytes)) std::abort();
}

std::vector<std::string> thread_names() {
  std::vector<std::string> names;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::string name;
    std::getline(std::ifstream(task.path() / "comm"), name);
    names.push_back(name);
  }
  return names;
}

std::size_t memory_return_threads() { return std::ranges::count(thread_names(), "memory-return"); }

// In a death test's child: ends it with status 1 and `what` on standard
// error when `ok` is false.
void require(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "failed: %s\n", what);
  std::_Exit(1);
}

class MemoryReturnTest : public ::testing::Test {
 protected:
  // The start happens once per process: each case that needs a process
  // that never started it runs in a fresh one.
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

// Asking runs in destructors, where a thread that cannot be made would end
// the process: only the start makes the thread, and an ask before it does
// nothing.
TEST_F(MemoryReturnTest, OnlyTheStartMakesTheThread) {
  EXPECT_EXIT(
      {
        const std::size_t threads = thread_names().size();
        give_back_large_under_pressure();
        std::this_thread::sleep_for(3 * kMemoryReturnInterval);
        require(thread_names().size() == threads, "an ask before the start made a thread");
        require(memory_returns().runs == 0, "an ask before the start returned memory");

        require(start_memory_return(), "the start failed");
        require(memory_return_threads() == 1, "no thread named memory-return after the start");
        require(start_memory_return(), "a second start failed");
        give_back_large_under_pressure();
        for (int i = 0; i < 200 && memory_returns().runs == 0; ++i) std::this_thread::sleep_for(10ms);
        require(memory_returns().runs == 1, "an ask after the start returned nothing");
        require(thread_names().size() == threads + 1, "the start and the asks made more than one thread");
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

// A worker that gave a large message back goes on serving at once: the
// return (malloc_trim, which holds the allocator's pools while it runs) is
// the memory-return thread's, never the asking thread's.
TEST_F(MemoryReturnTest, TheReturnRunsOnItsOwnThreadNeverOnTheAskingWorker) {
  ASSERT_TRUE(start_memory_return());
  auto built = rt::Runtime::build();
  ASSERT_TRUE(built) << built.error();
  auto& runtime = **built;
  {
    std::lock_guard lock(g_trims_mutex);
    g_trim_threads.clear();
  }
  const std::uint64_t before = memory_returns().runs;
  auto asker = runtime.block_on([]() -> Task<pid_t> {
    give_back_large_under_pressure();
    co_return static_cast<pid_t>(::syscall(SYS_gettid));
  }());
  ASSERT_TRUE(asker);
  for (int i = 0; i < 200 && memory_returns().runs == before; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_GT(memory_returns().runs, before);
  std::lock_guard lock(g_trims_mutex);
  EXPECT_FALSE(g_trim_threads.empty());
  for (const pid_t trimmer : g_trim_threads) EXPECT_NE(trimmer, *asker) << "a worker returned memory itself";
}

// With memory too short for a thread's stack the start fails with one WARN,
// and the process goes on: asks do nothing, however many come.
TEST_F(MemoryReturnTest, AThreadThatCannotBeMadeIsOneWarnAndTheProcessGoesOn) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a sanitizer's allocator reserves its own address space: the cap cannot reach a thread's stack";
#endif
  EXPECT_EXIT(
      {
        rt::install_terminate_handler();  // as the server: a terminate would exit with 101
        corvelin::testing::LogCapture logs("corvelin=warn");
        // Room for the allocator's small needs, none for an 8 MiB stack.
        require(corvelin::testing::cap_address_space(2u << 20), "cannot cap the address space");
        require(!start_memory_return(), "the start made a thread past the cap");
        require(!start_memory_return(), "a second start made a thread past the cap");
        for (int i = 0; i < 3; ++i) give_back_large_under_pressure();
        const auto warns = logs.messages("WARN", "corvelin");
        require(warns.size() == 1, "not one WARN");
        require(warns[0].starts_with("Freed memory will stay with the allocator: the memory-return thread could "
                                     "not be started ("),
                "not the WARN");
        require(memory_return_threads() == 0, "a memory-return thread runs");
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace corvelin

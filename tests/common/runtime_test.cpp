#include "common/runtime.hpp"

#include <fcntl.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <new>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <typeinfo>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/async_rwlock.hpp"
#include "support/address_space.hpp"
#include "support/stderr_capture.hpp"
#include "support/log_capture.hpp"
#include "support/task_runner.hpp"

namespace corvelin::rt {
namespace {

using namespace std::chrono_literals;
using corvelin::testing::StderrCapture;

std::unique_ptr<Runtime> make_runtime() {
  auto built = Runtime::build();
  if (!built) ADD_FAILURE() << built.error();
  return built ? std::move(*built) : nullptr;
}

Task<void> sleep_for(std::chrono::steady_clock::duration d) {
  asio::steady_timer timer(co_await asio::this_coro::executor, d);
  co_await timer.async_wait(asio::use_awaitable);
}

TEST(RuntimeTest, OneWorkerPerAvailableCpu) {
  cpu_set_t set;
  CPU_ZERO(&set);
  ASSERT_EQ(sched_getaffinity(0, sizeof set, &set), 0);
  auto runtime = make_runtime();
  ASSERT_TRUE(runtime);
  EXPECT_EQ(runtime->worker_count(), static_cast<std::size_t>(CPU_COUNT(&set)));
  EXPECT_EQ(available_cpus(), runtime->worker_count());
}

TEST(RuntimeTest, BlockOnReturnsTheBodysOutcome) {
  auto runtime = make_runtime();
  ASSERT_TRUE(runtime);

  auto value = runtime->block_on([]() -> Task<int> {
    co_await sleep_for(1ms);
    co_return 42;
  }());
  ASSERT_TRUE(value);
  EXPECT_EQ(*value, 42);

  auto done = runtime->block_on([]() -> Task<void> { co_await sleep_for(1ms); }());
  EXPECT_TRUE(done);

  auto thrown = runtime->block_on([]() -> Task<int> {
    co_await sleep_for(1ms);
    throw std::runtime_error("boom");
  }());
  ASSERT_FALSE(thrown);
  EXPECT_EQ(thrown.error().debug(), "JoinError::Panic(\"boom\")");

  auto odd = runtime->block_on([]() -> Task<void> {
    throw 7;
    co_return;
  }());
  ASSERT_FALSE(odd);
  EXPECT_EQ(odd.error().debug(), "JoinError::Panic(..)");
}

TEST(RuntimeTest, SpawnedTaskFailureIsReportedAndEndsThatTaskAlone) {
  StderrCapture capture;
  auto runtime = make_runtime();
  ASSERT_TRUE(runtime);
  std::atomic<int> survivors{0};
  auto body = [](asio::any_io_executor ex, std::atomic<int>& count) -> Task<int> {
    spawn(ex, []() -> Task<void> {
      co_await sleep_for(1ms);
      throw std::runtime_error("bad input");
    }(), "worker-a");
    spawn(ex, [](std::atomic<int>& c) -> Task<void> {
      co_await sleep_for(20ms);
      ++c;
    }(count), "worker-b");
    // A task ended by cancellation is not a failure worth a report.
    spawn(ex, []() -> Task<void> {
      throw std::system_error(asio::error::operation_aborted);
      co_return;
    }(), "worker-c");
    co_await sleep_for(60ms);
    co_return count.load();
  };
  auto result = runtime->block_on(body(runtime->executor(), survivors));
  ASSERT_TRUE(result);
  EXPECT_EQ(*result, 1) << "the other task went on";
  ASSERT_TRUE(capture.wait_for_text("task 'worker-a' panicked: bad input\n")) << capture.text();
  runtime->shutdown();
  EXPECT_EQ(capture.text().find("worker-c"), std::string::npos) << capture.text();
}

// A long-lived task's piece of work that fails is logged and skipped; the
// task goes on. Cancellation still ends it.
TEST(RuntimeTest, SurviveLogsAFailedPieceAndPassesCancellationOn) {
  corvelin::testing::LogCapture log("loop=error");
  EXPECT_EQ(corvelin::testing::run_here(survive("loop", "pass", []() -> Task<int> { co_return 7; }())), 7);
  EXPECT_EQ(corvelin::testing::run_here(survive("loop", "pass", []() -> Task<int> {
              throw std::bad_alloc();
              co_return 7;
            }())),
            std::nullopt);
  EXPECT_THAT(log.messages("ERROR", "loop"), ::testing::ElementsAre("pass failed: std::bad_alloc; going on"));
  EXPECT_THROW(corvelin::testing::run_here(survive("loop", "pass", []() -> Task<int> {
                 throw std::system_error(asio::error::operation_aborted);
                 co_return 7;
               }())),
               std::system_error);
  EXPECT_EQ(log.messages("ERROR", "loop").size(), 1u);
}

TEST(RuntimeTest, JoinHandleReportsHowTheTaskEnded) {
  StderrCapture capture;  // keeps the expected failure report out of the test log
  auto runtime = make_runtime();
  ASSERT_TRUE(runtime);
  auto ex = runtime->executor();

  auto value = spawn_joinable(ex, []() -> Task<int> { co_return 7; }(), "seven");
  auto failed = spawn_joinable(ex, []() -> Task<int> {
    throw std::logic_error("bad join");
    co_return 0;
  }(), "thrower");
  auto sleeper = spawn_joinable(ex, []() -> Task<void> { co_await sleep_for(1h); }(), "sleeper");

  auto outcomes = runtime->block_on([](JoinHandle<int> v, JoinHandle<int> f, JoinHandle<void> s) -> Task<std::string> {
    std::string out;
    auto a = co_await v.join();
    out += a ? std::to_string(*a) : a.error().debug();
    auto b = co_await f.join();
    out += " " + (b ? std::to_string(*b) : b.error().debug());
    co_await sleep_for(10ms);
    const auto started = std::chrono::steady_clock::now();
    s.cancel();
    auto c = co_await s.join();
    out += " " + (c ? std::string("ok") : c.error().debug());
    if (std::chrono::steady_clock::now() - started > 2s) out += " slow";
    co_return out;
  }(std::move(value), std::move(failed), std::move(sleeper)));
  ASSERT_TRUE(outcomes);
  EXPECT_EQ(*outcomes, "7 JoinError::Panic(\"bad join\") JoinError::Cancelled");
  EXPECT_TRUE(capture.wait_for_text("task 'thrower' panicked: bad join\n"));
}

TEST(RuntimeTest, JoinHandleWaitingAndDropping) {
  auto runtime = make_runtime();
  ASSERT_TRUE(runtime);
  auto ex = runtime->executor();
  auto flag = std::make_shared<std::atomic<bool>>(false);

  // Joining after the end returns at once.
  auto quick = spawn_joinable(ex, []() -> Task<int> { co_return 1; }(), "quick");
  for (int i = 0; i < 5000 && !quick.is_finished(); ++i) std::this_thread::sleep_for(1ms);
  ASSERT_TRUE(quick.is_finished());

  // Dropping a handle leaves its task running.
  spawn_joinable(ex, [](std::shared_ptr<std::atomic<bool>> f) -> Task<void> {
    co_await sleep_for(20ms);
    *f = true;
  }(flag), "dropped");

  auto slow = spawn_joinable(ex, []() -> Task<int> {
    co_await sleep_for(1h);
    co_return 2;
  }(), "slow");

  auto result = runtime->block_on([](JoinHandle<int> q, JoinHandle<int> s) -> Task<std::string> {
    auto a = co_await q.join();
    std::string out = a ? std::to_string(*a) : "?";
    // A joiner that gives up (its wait cancelled) leaves the task alone.
    asio::steady_timer timer(co_await asio::this_coro::executor, 20ms);
    auto raced = co_await (s.join() || timer.async_wait(use_tuple));
    out += raced.index() == 1 ? " timeout" : " joined";
    out += s.is_finished() ? " finished" : " running";
    s.cancel();
    auto b = co_await s.join();
    out += " " + (b ? std::to_string(*b) : b.error().debug());
    co_return out;
  }(std::move(quick), std::move(slow)));
  ASSERT_TRUE(result);
  EXPECT_EQ(*result, "1 timeout running JoinError::Cancelled");
  for (int i = 0; i < 5000 && !*flag; ++i) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(*flag);
}

Task<void> hold_write(AsyncRwLock& lock, std::shared_ptr<int>) {
  auto guard = co_await lock.write();
  co_await sleep_for(1h);
}

Task<void> wait_read(AsyncRwLock& lock, std::shared_ptr<int>) { auto guard = co_await lock.read(); }

Task<void> read_silent_socket(std::shared_ptr<int>, std::shared_ptr<std::atomic<bool>> reading) {
  auto ex = co_await asio::this_coro::executor;
  asio::local::stream_protocol::socket a(ex);
  asio::local::stream_protocol::socket b(ex);
  asio::local::connect_pair(a, b);
  std::array<char, 16> buf;
  *reading = true;
  co_await b.async_read_some(asio::buffer(buf), asio::use_awaitable);
}

// Shutdown drops tasks parked on a timer, a lock and a socket, promptly, and
// everything their frames hold is released (the lock, the sentinel, handles).
TEST(RuntimeTest, ShutdownDropsSuspendedTasks) {
  AsyncRwLock lock;
  AsyncRwLock held_outside;
  auto outside = held_outside.try_write();
  auto sentinel = std::make_shared<int>(0);
  auto reading = std::make_shared<std::atomic<bool>>(false);
  std::optional<JoinHandle<void>> handle;  // outlives the runtime
  {
    auto runtime = make_runtime();
    ASSERT_TRUE(runtime);
    auto ex = runtime->executor();
    handle = spawn_joinable(ex, hold_write(lock, sentinel), "holder");
    for (int i = 0; i < 5000 && !lock.status().writer; ++i) std::this_thread::sleep_for(1ms);
    spawn(ex, wait_read(lock, sentinel), "reader");
    spawn(ex, wait_read(held_outside, sentinel), "outside reader");
    spawn(ex, read_silent_socket(sentinel, reading), "socket");
    auto parked = [&] { return lock.status().waiting == 1 && held_outside.status().waiting == 1 && *reading; };
    for (int i = 0; i < 5000 && !parked(); ++i) std::this_thread::sleep_for(1ms);
    ASSERT_EQ(lock.status().waiting, 1u);
    ASSERT_EQ(held_outside.status().waiting, 1u);
    ASSERT_TRUE(*reading);

    const auto started = std::chrono::steady_clock::now();
    runtime->shutdown();
    EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
    EXPECT_EQ(sentinel.use_count(), 1) << "every task frame was destroyed";
    auto s = lock.status();
    EXPECT_FALSE(s.writer);
    EXPECT_EQ(s.waiting, 0u);
    EXPECT_EQ(held_outside.status().waiting, 0u);
    runtime->shutdown();  // again: nothing left to do
  }
  ASSERT_TRUE(handle->is_finished());
  handle->cancel();  // harmless once the task is gone
}

// Where a task runs: its thread, and whether its executor is a bare worker's
// (no strand around it).
struct Placed {
  std::thread::id thread;
  const asio::execution_context* context;
  bool unstranded;
};

Task<Placed> where_am_i() {
  auto ex = co_await asio::this_coro::executor;
  co_return Placed{std::this_thread::get_id(), &asio::query(ex, asio::execution::context),
                   ex.target_type() == typeid(asio::io_context::executor_type)};
}

// Each worker runs an event loop of its own on its own thread; connections
// are dealt to them in turn, and a task started on one runs there without a
// strand, a single thread being order enough.
TEST(RuntimeTest, WorkersTakeConnectionsInTurnAndRunTheirTasksUnstranded) {
  auto runtime = make_runtime();
  ASSERT_TRUE(runtime);
  const std::size_t n = runtime->worker_count();
  auto placed = runtime->block_on([](std::size_t workers) -> Task<std::vector<Placed>> {
    const auto ex = co_await asio::this_coro::executor;
    EXPECT_TRUE(on_worker(ex));
    std::vector<JoinHandle<Placed>> handles;
    for (std::size_t i = 0; i < 2 * workers; ++i) {
      handles.push_back(spawn_joinable(next_worker(ex), where_am_i(), "where"));
    }
    std::vector<Placed> out;
    for (auto& handle : handles) out.push_back((co_await handle.join()).value());
    co_return out;
  }(n));
  ASSERT_TRUE(placed);
  ASSERT_EQ(placed->size(), 2 * n);
  std::set<std::thread::id> threads;
  std::set<const asio::execution_context*> contexts;
  for (std::size_t i = 0; i < n; ++i) {
    threads.insert((*placed)[i].thread);
    contexts.insert((*placed)[i].context);
    EXPECT_EQ((*placed)[i].thread, (*placed)[i + n].thread) << "the turn comes round again";
    EXPECT_EQ((*placed)[i].context, (*placed)[i + n].context);
  }
  EXPECT_EQ(threads.size(), n);
  EXPECT_EQ(contexts.size(), n);
  for (const auto& p : *placed) EXPECT_TRUE(p.unstranded);
}

// Outside a runtime (a context several threads run) a connection stays on
// the executor it was accepted on and a task keeps a strand of its own.
TEST(RuntimeTest, OutsideARuntimeTasksKeepAStrandAndConnectionsStayPut) {
  asio::io_context shared;
  const asio::any_io_executor ex = shared.get_executor();
  EXPECT_FALSE(on_worker(ex));
  EXPECT_TRUE(next_worker(ex) == ex);
  auto handle = spawn_joinable(ex, where_am_i(), "where");
  auto placed = std::make_shared<std::optional<Placed>>();
  asio::co_spawn(shared, [](JoinHandle<Placed> h, std::shared_ptr<std::optional<Placed>> out) -> Task<void> {
    *out = (co_await h.join()).value();
  }(handle, placed), asio::detached);
  std::thread a([&] { shared.run(); });
  std::thread b([&] { shared.run(); });
  a.join();
  b.join();
  ASSERT_TRUE(placed->has_value());
  EXPECT_FALSE((*placed)->unstranded);
}

// A task joining a task on another worker is released by that task's end
// being posted back to the joiner's worker. Shutdown must drop a chain of
// such joins going back and forth between two workers, whichever it shuts
// down first, without touching a worker's context already freed.
Task<void> join_and_hold(JoinHandle<void> h, std::shared_ptr<int>, std::shared_ptr<std::atomic<int>> started) {
  ++*started;
  co_await h.join();
}

TEST(RuntimeTest, ShutdownDropsChainsOfJoinsAcrossWorkers) {
  auto runtime = make_runtime();
  ASSERT_TRUE(runtime);
  if (runtime->worker_count() < 2) GTEST_SKIP() << "one worker only";
  auto sentinel = std::make_shared<int>(0);
  auto started = std::make_shared<std::atomic<int>>(0);
  const auto first = runtime->executor();
  auto second = next_worker(first);
  if (second == first) second = next_worker(first);
  // The sleeper on the second worker, then joiners alternating: each joins
  // the one before it.
  auto last = spawn_joinable(second, [](std::shared_ptr<int>) -> Task<void> { co_await sleep_for(1h); }(sentinel),
                             "sleeper");
  constexpr int kJoiners = 4;
  for (int i = 0; i < kJoiners; ++i) {
    last = spawn_joinable(i % 2 == 0 ? first : second, join_and_hold(last, sentinel, started), "joiner");
  }
  for (int i = 0; i < 5000 && *started < kJoiners; ++i) std::this_thread::sleep_for(1ms);
  ASSERT_EQ(*started, kJoiners);
  runtime->shutdown();
  EXPECT_EQ(sentinel.use_count(), 1) << "every frame was destroyed";
  EXPECT_TRUE(last.is_finished());
}

TEST(RuntimeTest, SpawnBlockingRunsOffTheWorkers) {
  auto runtime = make_runtime();
  ASSERT_TRUE(runtime);
  auto workers = *runtime->executor().target<asio::io_context::executor_type>();
  auto result = runtime->block_on([](Runtime& rt, asio::io_context::executor_type io) -> Task<std::string> {
    std::string out;
    out += co_await rt.spawn_blocking([io] { return io.running_in_this_thread() ? "worker" : "pool"; });
    out += io.running_in_this_thread() ? " back" : " lost";
    out += co_await spawn_blocking([io] { return io.running_in_this_thread() ? " worker" : " pool"; });
    co_await spawn_blocking([] {});
    try {
      co_await spawn_blocking([]() -> int { throw std::runtime_error(" thrown"); });
    } catch (const std::runtime_error& e) {
      out += e.what();
    }
    co_return out;
  }(*runtime, workers));
  ASSERT_TRUE(result);
  EXPECT_EQ(*result, "pool back pool thrown");
}

class ProcessExitTest : public ::testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(ProcessExitTest, AbnormalStopAndExitStatuses) {
  EXPECT_EXIT(abnormal_stop("boom"), ::testing::ExitedWithCode(101), "^thread 'main' panicked: boom\n$");
  EXPECT_EXIT(runtime_build_failed("no threads"), ::testing::ExitedWithCode(101),
              "^thread 'main' panicked: Failed building the Runtime: no threads\n$");
  EXPECT_EXIT(exit_now(2), ::testing::ExitedWithCode(2), "");
  EXPECT_EXIT(exit_now(0), ::testing::ExitedWithCode(0), "");
}

TEST_F(ProcessExitTest, TerminateBecomesAnAbnormalStop) {
  EXPECT_EXIT(
      {
        install_terminate_handler();
        std::thread([] { throw std::runtime_error("escaped"); }).join();
      },
      ::testing::ExitedWithCode(101), "thread 'main' panicked: escaped\n");
  EXPECT_EXIT(
      {
        install_terminate_handler();
        std::terminate();
      },
      ::testing::ExitedWithCode(101), "^thread 'main' panicked: terminate called without an active exception\n$");
}

void* volatile g_sink = nullptr;

// Caps the address space a little above what the process maps now, then takes
// every block the allocator still hands out, largest first, chained through
// the blocks themselves so that holding them needs no memory of its own. The
// small sizes are taken one by one: the allocator keeps freed small blocks
// in lists of their exact size, which a request of another size never takes.
void exhaust_memory() {
  ASSERT_TRUE(corvelin::testing::cap_address_space(64u << 20));
  void* held = nullptr;
  auto take_all = [&](std::size_t size) {
    while (void* block = std::malloc(size)) {
      *static_cast<void**>(block) = held;
      held = block;
    }
  };
  for (std::size_t size = 1u << 20; size > 2048; size /= 2) take_all(size);
  for (std::size_t size = 2048; size >= sizeof(void*); size -= sizeof(void*)) take_all(size);
  g_sink = held;  // kept reachable: the compiler may not drop the blocks
}


TEST_F(ProcessExitTest, TerminateOutOfMemoryStillStopsWithItsStatus) {
  // The report must come out without the memory that has just run out: a
  // handler that allocates throws again inside itself and recurses until the
  // stack overflows.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // A sanitizer's allocator reserves its own address space and reports an
  // exhausted heap itself: the address-space cap cannot reach the handler.
  GTEST_SKIP() << "needs the plain allocator";
#endif
  EXPECT_EXIT(
      {
        install_terminate_handler();
        exhaust_memory();
        [] noexcept { g_sink = ::operator new(4096); }();
      },
      ::testing::ExitedWithCode(101), "^thread 'main' panicked: std::bad_alloc\n$");
}

// A task that failed because memory ran out is reported with no memory
// left: a report that allocated would throw again out of the event loop.
TEST_F(ProcessExitTest, AFailedTaskIsReportedWithMemoryExhausted) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "needs the plain allocator";
#endif
  EXPECT_EXIT(
      {
        const auto failure = std::make_exception_ptr(std::bad_alloc());
        exhaust_memory();
        detail::report_exception("squeezed", failure);
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "^task 'squeezed' panicked: std::bad_alloc\n$");
}

// A blocking call whose result cannot be handed back at once (no memory on
// the pool's thread for the hand-over) hands it back once memory is there
// again: the caller's handler goes with neither a lost result nor an end of
// the process.
TEST_F(ProcessExitTest, ABlockingResultWaitsForMemoryToBeHandedBack) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "needs the plain allocator";
#endif
  EXPECT_EXIT(
      {
        install_terminate_handler();
        auto runtime = make_runtime();
        std::atomic<bool> exhausted{false};
        // Made before memory runs out: it gives the memory back a little after.
        std::thread giver([&] {
          while (!exhausted) std::this_thread::sleep_for(1ms);
          std::this_thread::sleep_for(100ms);
          for (void* block = g_sink; block != nullptr;) {
            void* next = *static_cast<void**>(block);
            std::free(block);
            block = next;
          }
        });
        auto outcome = runtime->block_on(runtime->spawn_blocking([&] {
          exhaust_memory();
          exhausted = true;
          return 7;
        }));
        giver.join();
        std::_Exit(outcome && *outcome == 7 ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(ProcessExitTest, OverlongTerminateMessageIsCut) {
  using ::testing::AllOf;
  using ::testing::EndsWith;
  using ::testing::SizeIs;
  using ::testing::StartsWith;
  EXPECT_EXIT(
      {
        install_terminate_handler();
        std::thread([] { throw std::runtime_error(std::string(100000, 'x')); }).join();
      },
      ::testing::ExitedWithCode(101),
      AllOf(StartsWith("thread 'main' panicked: xxxx"), EndsWith("x [truncated]\n"), SizeIs(kAbnormalStopLineMax)));
}

}  // namespace
}  // namespace corvelin::rt

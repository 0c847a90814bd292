/*
 * Exercises AsyncRwLock and RwLocked on an io_context run by several threads, each task on its own
 * strand. Tests take guards directly with try_read and try_write and queue asynchronous waiters.
 * They poll status() through eventually() until a waiter has actually queued before releasing
 * anything. Cases cover readers sharing, writers excluding, a waiting writer holding back later
 * readers, consecutive readers granted together, cancellation and timeouts, grant racing
 * cancellation, and teardown of the context or the lock while tasks wait.
 */
#include "common/async_rwlock.hpp"

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "common/asio.hpp"
#include "support/eventually.hpp"

namespace corvelin {
namespace {

using namespace std::chrono_literals;
using corvelin::testing::eventually;

// An io_context run by several threads, as in production.
class Workers {
 public:
  // The work guard keeps each run() from returning while nothing is queued, so the threads stay up
  // between a test's steps.
  explicit Workers(std::size_t count = 4) : work_(asio::make_work_guard(ctx)) {
    for (std::size_t i = 0; i < count; ++i) threads_.emplace_back([this] { ctx.run(); });
  }
  ~Workers() {
    // Dropping the guard and stopping the context makes every run() return even while coroutines
    // still wait, so the joins cannot hang.
    work_.reset();
    ctx.stop();
    for (auto& t : threads_) t.join();
  }
  // A fresh strand, as every task gets one.
  asio::any_io_executor strand() { return asio::make_strand(ctx); }

  // Runs the coroutine lambda f on a fresh strand; f lives in the frame, so its
  // captures outlive the call.
  template <class F>
  auto start(F f) {
    using T = typename std::invoke_result_t<F&>::value_type;
    // use_future turns the task's result, or an exception it throws, into a std::future the test
    // thread can wait on; T is the value type of the Task that f returns, for example bool for
    // Task<bool>.
    return asio::co_spawn(strand(), [](F fn) -> Task<T> { co_return co_await fn(); }(std::move(f)),
                          asio::use_future);
  }

  asio::io_context ctx;

 private:
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
};

template <class T>
bool ready(std::future<T>& f, std::chrono::milliseconds wait = 0ms) {
  // With the default wait of 0ms this only polls. A short wait that ends unready stands for "still
  // blocked"; it can only catch an early grant, not prove there is none.
  return f.wait_for(wait) == std::future_status::ready;
}

bool idle(const AsyncRwLock& lock) {
  auto s = lock.status();
  // Tests end by checking this state: no reader, no writer and an empty queue show that no guard
  // or waiter leaked.
  return s.readers == 0 && !s.writer && s.waiting == 0;
}

// Records the order in which tasks got the lock.
class Journal {
 public:
  void add(std::string event) {
    std::lock_guard lock(mutex_);
    events_.push_back(std::move(event));
  }
  std::vector<std::string> events() const {
    std::lock_guard lock(mutex_);
    return events_;
  }

 private:
  // Tasks on different worker threads add events, so every access takes the mutex.
  mutable std::mutex mutex_;
  std::vector<std::string> events_;
};

TEST(AsyncRwLockTest, ReadersShareAndWriterExcludes) {
  Workers workers;
  AsyncRwLock lock;
  auto r1 = lock.try_read();
  auto r2 = lock.try_read();
  ASSERT_TRUE(r1 && r2);
  EXPECT_FALSE(lock.try_write());
  EXPECT_EQ(lock.status().readers, 2u);

  // Inside the guard neither try_read nor try_write may succeed: the writer holds the lock alone.
  auto writer = workers.start([&]() -> Task<bool> {
    auto guard = co_await lock.write();
    co_return static_cast<bool>(guard) && !lock.try_read() && !lock.try_write();
  });
  // Waiting until the writer has queued makes the next check meaningful: releasing r1 while r2
  // still holds must not grant it.
  ASSERT_TRUE(eventually([&] { return lock.status().waiting == 1; }));
  r1.reset();
  EXPECT_FALSE(ready(writer, 20ms));
  r2.reset();
  ASSERT_TRUE(ready(writer, 5s));
  EXPECT_TRUE(writer.get());
  EXPECT_TRUE(idle(lock));

  // A plain callback (no executor of its own) queues and is granted the same way.
  auto w = lock.try_write();
  std::promise<bool> plain;
  // The handler gets an error code and a ReadGuard and runs only once the write guard w is
  // released.
  lock.async_read([&](std::error_code ec, ReadGuard guard) { plain.set_value(!ec && guard); });
  auto plain_done = plain.get_future();
  EXPECT_FALSE(ready(plain_done, 20ms));
  w.reset();
  ASSERT_TRUE(ready(plain_done, 5s));
  EXPECT_TRUE(plain_done.get());
  // The guard passed to the callback is dropped after set_value has woken this thread, so idleness
  // is awaited rather than checked once.
  EXPECT_TRUE(eventually([&] { return idle(lock); }));
}

// R1 holds, W queues, R2 arrives: R2 must wait behind W although readers hold.
TEST(AsyncRwLockTest, ReaderArrivingBehindWaitingWriterQueues) {
  Workers workers;
  AsyncRwLock lock;
  Journal journal;
  auto r1 = lock.try_read();
  auto writer = workers.start([&]() -> Task<void> {
    auto guard = co_await lock.write();
    journal.add("W");
    co_await asio::steady_timer(co_await asio::this_coro::executor, 10ms).async_wait(asio::use_awaitable);
    journal.add("W done");
  });
  // Waiting until W has queued ensures R2 arrives behind it; otherwise R2 could simply join R1.
  ASSERT_TRUE(eventually([&] { return lock.status().waiting == 1; }));
  auto reader = workers.start([&]() -> Task<void> {
    auto guard = co_await lock.read();
    journal.add("R2");
  });
  ASSERT_TRUE(eventually([&] { return lock.status().waiting == 2; }));
  EXPECT_FALSE(lock.try_read()) << "a waiting writer blocks new readers";
  EXPECT_FALSE(ready(reader, 20ms));

  r1.reset();
  ASSERT_TRUE(ready(writer, 5s));
  ASSERT_TRUE(ready(reader, 5s));
  // W keeps the lock across its 10ms timer, so R2 can record only after "W done".
  EXPECT_EQ(journal.events(), (std::vector<std::string>{"W", "W done", "R2"}));
  EXPECT_TRUE(idle(lock));
}

// Every reader at the front is granted together once the writer leaves.
TEST(AsyncRwLockTest, ConsecutiveReadersAreGrantedTogether) {
  Workers workers;
  AsyncRwLock lock;
  auto w = lock.try_write();
  std::atomic<int> inside{0};
  // most records the highest number of readers inside at once.
  std::atomic<int> most{0};
  std::vector<std::future<void>> readers;
  for (int i = 0; i < 3; ++i) {
    readers.push_back(workers.start([&]() -> Task<void> {
      auto guard = co_await lock.read();
      const int now = ++inside;
      int seen = most.load();
      // The compare-exchange only raises most, retrying while another reader has changed it since
      // the load.
      while (seen < now && !most.compare_exchange_weak(seen, now)) {
      }
      // Each reader stays inside for 30ms, so readers granted together overlap.
      co_await asio::steady_timer(co_await asio::this_coro::executor, 30ms).async_wait(asio::use_awaitable);
      --inside;
    }));
  }
  ASSERT_TRUE(eventually([&] { return lock.status().waiting == 3; }));
  w.reset();
  for (auto& r : readers) ASSERT_TRUE(ready(r, 5s));
  // 3 means all three were inside at once; grants made one after another would leave most at 1.
  EXPECT_EQ(most.load(), 3);
}

TEST(AsyncRwLockTest, ContentionKeepsWritersExclusive) {
  Workers workers(4);
  AsyncRwLock lock;
  // Plain longs touched from several threads stay consistent only because the lock excludes
  // writers from everyone else.
  long a = 0;  // guarded by lock
  long b = 0;  // guarded by lock; equals a whenever the lock is free
  std::atomic<int> broken{0};
  constexpr int kTasks = 16;
  constexpr int kRounds = 200;
  std::vector<std::future<void>> tasks;
  for (int t = 0; t < kTasks; ++t) {
    tasks.push_back(workers.start([&, t]() -> Task<void> {
      for (int i = 0; i < kRounds; ++i) {
        // The parity of i + t alternates writes and reads within a task and staggers them across
        // tasks, so reads and writes interleave.
        if ((i + t) % 2 == 0) {
          auto guard = co_await lock.write();
          ++a;
          // Yielding between ++a and ++b leaves a ahead of b while the writer holds; a reader that
          // saw a != b would have entered during a write.
          co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);  // let others run
          ++b;
        } else {
          auto guard = co_await lock.read();
          if (a != b) ++broken;
          co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
          if (a != b) ++broken;
        }
      }
    }));
  }
  for (auto& t : tasks) ASSERT_TRUE(ready(t, 30s));
  for (auto& t : tasks) t.get();
  EXPECT_EQ(broken.load(), 0);
  // Each task writes on exactly half its 200 rounds, so 16 * 200 / 2 = 1600 increments in all.
  EXPECT_EQ(a, kTasks * kRounds / 2);
  EXPECT_EQ(b, a);
  EXPECT_TRUE(idle(lock));
}

// A writer cancelled at the front of the queue uncovers the readers behind it,
// who share the lock with the reader already inside; every cancellation type.
TEST(AsyncRwLockTest, CancelledWriterUnblocksReadersBehind) {
  for (auto type : {asio::cancellation_type::terminal, asio::cancellation_type::partial,
                    asio::cancellation_type::total}) {
    SCOPED_TRACE(static_cast<int>(type));
    Workers workers;
    AsyncRwLock lock;
    auto r1 = lock.try_read();
    auto strand = workers.strand();
    asio::cancellation_signal signal;
    std::promise<std::error_code> writer_done;
    // The handler is bound to a strand and to the signal's slot; the emit below is posted to that
    // same strand, so it never runs concurrently with the handler on another thread.
    lock.async_write(asio::bind_cancellation_slot(
        signal.slot(), asio::bind_executor(strand, [&](std::error_code ec, WriteGuard guard) {
          // A guard holds the lock exactly when no error came; an aborted wait carries an empty
          // guard.
          EXPECT_EQ(static_cast<bool>(guard), !ec);
          writer_done.set_value(ec);
        })));
    auto reader = workers.start([&]() -> Task<void> { auto guard = co_await lock.read(); });
    // Two waiting: the writer and the reader queued behind it.
    ASSERT_TRUE(eventually([&] { return lock.status().waiting == 2; }));

    asio::post(strand, [&] { signal.emit(type); });
    auto writer_result = writer_done.get_future();
    ASSERT_TRUE(ready(writer_result, 5s));
    EXPECT_EQ(writer_result.get(), asio::error::operation_aborted);
    // Once the writer leaves the queue, the reader shares the lock with r1 instead of waiting for
    // r1 to end.
    ASSERT_TRUE(ready(reader, 5s)) << "reader behind the cancelled writer must not wait for R1";
    r1.reset();
    EXPECT_TRUE(idle(lock));
  }
}

TEST(AsyncRwLockTest, WriterLosingRaceAgainstTimerUnblocksReadersBehind) {
  Workers workers;
  AsyncRwLock lock;
  auto r1 = lock.try_read();
  auto writer = workers.start([&]() -> Task<bool> {
    asio::steady_timer timer(co_await asio::this_coro::executor, 30ms);
    // The awaitable || operator runs both waits and cancels the other once one completes;
    // result.index() tells which finished first, 1 being the timer.
    auto result = co_await (lock.async_write(use_tuple) || timer.async_wait(use_tuple));
    co_return result.index() == 1;
  });
  ASSERT_TRUE(eventually([&] { return lock.status().waiting == 1; }));
  auto reader = workers.start([&]() -> Task<void> { auto guard = co_await lock.read(); });
  ASSERT_TRUE(ready(writer, 5s));
  EXPECT_TRUE(writer.get()) << "the timer wins while R1 holds the lock";
  // The write wait cancelled by losing the race must leave the queue, letting the reader share
  // with r1.
  ASSERT_TRUE(ready(reader, 5s));
  r1.reset();
  EXPECT_TRUE(idle(lock));
}

TEST(AsyncRwLockTest, CancelledReaderLeavesNoTrace) {
  Workers workers;
  AsyncRwLock lock;
  auto w = lock.try_write();
  auto strand = workers.strand();
  asio::cancellation_signal signal;
  std::promise<std::error_code> reader_done;
  lock.async_read(asio::bind_cancellation_slot(
      signal.slot(), asio::bind_executor(strand, [&](std::error_code ec, ReadGuard) { reader_done.set_value(ec); })));
  ASSERT_TRUE(eventually([&] { return lock.status().waiting == 1; }));
  asio::post(strand, [&] { signal.emit(asio::cancellation_type::terminal); });
  auto result = reader_done.get_future();
  ASSERT_TRUE(ready(result, 5s));
  EXPECT_EQ(result.get(), asio::error::operation_aborted);

  // The aborted reader must touch neither the writer's hold nor the count of readers, and must
  // leave the queue empty.
  auto s = lock.status();
  EXPECT_TRUE(s.writer);
  EXPECT_EQ(s.readers, 0u);
  EXPECT_EQ(s.waiting, 0u);
  w.reset();
  EXPECT_TRUE(idle(lock));
  // A trace of the aborted reader would make this writer wait.
  EXPECT_TRUE(lock.try_write()) << "a later writer gets the lock at once";
}

// Grant and cancellation racing on different threads: whichever wins, the
// lock ends free and nothing stays queued.
TEST(AsyncRwLockTest, GrantRacingCancellationNeverLosesTheLock) {
  Workers workers(4);
  AsyncRwLock lock;
  int granted = 0;
  int aborted = 0;
  for (int i = 0; i < 300; ++i) {
    // The holder is released after 0 to 199 microseconds against the contender's 100-microsecond
    // timer, so across rounds the grant lands before, around and after the timeout.
    auto holder = lock.try_write();
    ASSERT_TRUE(holder);
    auto contender = workers.start([&]() -> Task<bool> {
      asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::microseconds(100));
      auto result = co_await (lock.async_write(use_tuple) || timer.async_wait(use_tuple));
      // Granted only when the lock wait finished first with no error; the inner get<0> is that
      // wait's error code.
      co_return result.index() == 0 && !std::get<0>(std::get<0>(result));
    });
    std::this_thread::sleep_for(std::chrono::microseconds(i % 200));
    holder.reset();
    ASSERT_TRUE(ready(contender, 5s));
    contender.get() ? ++granted : ++aborted;
    // Whichever side won, the lock must end free and nothing may stay queued.
    ASSERT_TRUE(eventually([&] { return idle(lock); })) << "round " << i;
  }
  EXPECT_EQ(granted + aborted, 300);
}

// The shared_ptr parameter lives in the coroutine frame; its use count later shows whether every
// frame was destroyed.
Task<void> hold_read(AsyncRwLock& lock, std::shared_ptr<int>) {
  auto guard = co_await lock.read();
  // The one-hour timer parks the coroutine, guard held, until its context is torn down.
  co_await asio::steady_timer(co_await asio::this_coro::executor, 1h).async_wait(asio::use_awaitable);
}

Task<void> wait_write(AsyncRwLock& lock, std::shared_ptr<int>) { auto guard = co_await lock.write(); }
Task<void> wait_read(AsyncRwLock& lock, std::shared_ptr<int>) { auto guard = co_await lock.read(); }

// A context torn down while its coroutines wait on the lock (held from outside
// the context) or hold it (parked on a timer) destroys those coroutines and
// takes them out of the queue.
TEST(AsyncRwLockTest, DestroyedContextReleasesHoldersAndDropsWaiters) {
  AsyncRwLock lock;
  auto sentinel = std::make_shared<int>(0);
  // A reader held from outside the context, so the queued writer can never be granted while the
  // context lives.
  auto outside = lock.try_read();
  {
    asio::io_context ctx;
    asio::co_spawn(ctx, hold_read(lock, sentinel), asio::detached);
    // Lets hold_read take its guard before the waiters are spawned.
    ctx.run_for(10ms);
    asio::co_spawn(ctx, wait_write(lock, sentinel), asio::detached);
    asio::co_spawn(ctx, wait_read(lock, sentinel), asio::detached);
    ctx.run_for(40ms);
    auto s = lock.status();
    // Two readers: the outside guard and hold_read's. Two waiting: the writer and the reader
    // queued behind it.
    ASSERT_EQ(s.readers, 2u);
    ASSERT_EQ(s.waiting, 2u);
  }
  auto s = lock.status();
  // Destroying the context destroyed every frame: hold_read's guard released, both waiters taken
  // out of the queue.
  EXPECT_EQ(s.readers, 1u) << "only the guard held outside remains";
  EXPECT_EQ(s.waiting, 0u);
  EXPECT_EQ(sentinel.use_count(), 1) << "every coroutine frame was destroyed";
  outside.reset();
  EXPECT_TRUE(idle(lock));
}

TEST(AsyncRwLockTest, DestroyingTheLockAbortsItsWaiters) {
  Workers workers;
  std::future<std::error_code> waiter;
  std::optional<WriteGuard> w;  // outlives the lock, harmlessly
  {
    AsyncRwLock lock;
    w = lock.try_write();
    waiter = workers.start([&]() -> Task<std::error_code> {
      // With use_tuple the wait returns its error code instead of throwing it.
      auto [ec, guard] = co_await lock.async_read(use_tuple);
      co_return ec;
    });
    ASSERT_TRUE(eventually([&] { return lock.status().waiting == 1; }));
  }
  // The lock's destructor ran at the end of the block with the reader still queued, completing the
  // wait with operation_aborted.
  ASSERT_TRUE(ready(waiter, 5s));
  EXPECT_EQ(waiter.get(), asio::error::operation_aborted);
  w.reset();
}

TEST(RwLockedTest, GuardsGiveAccessToTheValue) {
  Workers workers;
  // in_place builds the vector as vector(2, 7), that is {7, 7}.
  RwLocked<std::vector<int>> locked(std::in_place, 2, 7);
  auto done = workers.start([&]() -> Task<int> {
    {
      auto w = co_await locked.write();
      w->push_back(9);
      // While the write guard is held, no reader can enter.
      EXPECT_FALSE(locked.try_read());
    }
    auto r = co_await locked.read();
    EXPECT_TRUE(locked.try_read()) << "readers share";
    // After the push the vector is {7, 7, 9}: 7 + 9 = 16.
    co_return (*r)[0] + r->back();
  });
  ASSERT_TRUE(ready(done, 5s));
  EXPECT_EQ(done.get(), 16);
  auto w = locked.try_write();
  ASSERT_TRUE(w);
  // The first -> reaches the guard, the second the vector, which keeps the push made inside the
  // task.
  EXPECT_EQ((*w)->size(), 3u);
}

}  // namespace
}  // namespace corvelin

#include "common/memory_return.hpp"

#include <malloc.h>
#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>

#include "common/log.hpp"
#include "common/log_targets.hpp"

namespace corvelin {

namespace {

class Returner {
 public:
  void ask() {
    {
      std::lock_guard lock(mutex_);
      if (asked_) return;
      asked_ = true;
    }
    wake_.notify_one();
  }

  MemoryReturns done() {
    std::lock_guard lock(mutex_);
    return done_;
  }

  [[noreturn]] void run() {
    using Clock = std::chrono::steady_clock;
    Clock::time_point last{};
    for (;;) {
      {
        std::unique_lock lock(mutex_);
        wake_.wait(lock, [this] { return asked_; });
      }
      // The asks that come meanwhile are answered by this return.
      std::this_thread::sleep_until(last + kMemoryReturnInterval);
      {
        std::lock_guard lock(mutex_);
        asked_ = false;
      }
      const Clock::time_point began = Clock::now();
      malloc_trim(0);
      last = Clock::now();
      std::lock_guard lock(mutex_);
      ++done_.runs;
      done_.longest = std::max(done_.longest, std::chrono::duration_cast<std::chrono::microseconds>(last - began));
    }
  }

 private:
  std::mutex mutex_;  // guards asked_ and done_; held only to read or set them
  std::condition_variable wake_;
  bool asked_ = false;
  MemoryReturns done_;
};

// The running returner, published once its thread runs and never destroyed:
// the thread waits on it to the end. Null before the start and after a start
// that failed, so that an ask then finds nothing to wake and makes nothing.
std::atomic<Returner*> g_returner{nullptr};

// Whether a start was tried, so that only the first one tries (and warns).
std::once_flag g_started;

void start_once() {
  auto* returner = new (std::nothrow) Returner();
  if (returner == nullptr) {
    LOG_WARN(kServiceTarget, "Freed memory will stay with the allocator: no memory for the memory-return thread");
    return;
  }
  try {
    std::thread thread([returner] { returner->run(); });
    // The name operators see in ps and top; cut to the kernel's 15 bytes.
    pthread_setname_np(thread.native_handle(), "memory-return");
    thread.detach();
  } catch (const std::exception& e) {
    delete returner;
    LOG_WARN(kServiceTarget, "Freed memory will stay with the allocator: the memory-return thread could not be "
                             "started ({})",
             e.what());
    return;
  }
  g_returner.store(returner, std::memory_order_release);
}

}  // namespace

bool start_memory_return() {
  std::call_once(g_started, start_once);
  return g_returner.load(std::memory_order_acquire) != nullptr;
}

void return_freed_memory_soon() noexcept {
  if (Returner* returner = g_returner.load(std::memory_order_acquire)) returner->ask();
}

MemoryReturns memory_returns() {
  Returner* returner = g_returner.load(std::memory_order_acquire);
  return returner != nullptr ? returner->done() : MemoryReturns{};
}

}  // namespace corvelin

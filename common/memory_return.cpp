#include "common/memory_return.hpp"

#include <malloc.h>

#include <condition_variable>
#include <mutex>
#include <thread>

namespace corvelin {

namespace {

class Returner {
 public:
  Returner() { std::thread([this] { run(); }).detach(); }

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

 private:
  using Clock = std::chrono::steady_clock;

  [[noreturn]] void run() {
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

  std::mutex mutex_;  // guards asked_ and done_; held only to read or set them
  std::condition_variable wake_;
  bool asked_ = false;
  MemoryReturns done_;
};

// Made on first use and never destroyed: its thread waits on it to the end.
Returner& returner() {
  static Returner* const made = new Returner();
  return *made;
}

}  // namespace

void return_freed_memory_soon() { returner().ask(); }

MemoryReturns memory_returns() { return returner().done(); }

}  // namespace corvelin

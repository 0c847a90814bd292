#pragma once
// One reading at a time, shared by everyone who asks while it is taken: the
// first caller takes it on its own thread, and callers that find it under way
// wait without holding a thread and get that same reading's value, delivered
// through their own executor.
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/asio.hpp"

namespace corvelin::core {

template <class T>
class SharedReading {
 public:
  SharedReading() = default;
  SharedReading(const SharedReading&) = delete;
  SharedReading& operator=(const SharedReading&) = delete;

  // `take` runs for one caller at a time and must not throw: a reading that
  // never ends would leave its waiters waiting.
  template <class Take>
  Task<T> get(Take take) {
    static_assert(std::is_nothrow_invocable_r_v<T, Take&>);
    for (;;) {
      if (begin_reading()) {
        T value = take();
        end_reading(value);
        co_return value;
      }
      // Nothing when the reading ended before this caller was queued: it
      // then asks again, and most likely takes the next reading itself.
      std::optional<T> shared =
          co_await asio::async_initiate<decltype(asio::use_awaitable), void(std::optional<T>)>(Enqueue{this},
                                                                                              asio::use_awaitable);
      if (shared) co_return std::move(*shared);
    }
  }

 private:
  struct Waiter {
    virtual ~Waiter() = default;
    virtual void complete(std::optional<T> value) = 0;
  };

  template <class Handler>
  class WaiterOp final : public Waiter {
   public:
    explicit WaiterOp(Handler handler)
        : handler_(std::move(handler)),
          work_(asio::prefer(asio::get_associated_executor(handler_), asio::execution::outstanding_work.tracked)) {}

    // Posted, never run inline: the reader's own pass goes on at once, and
    // waiters resume on the executor they suspended on.
    void complete(std::optional<T> value) override {
      auto work = std::move(work_);
      asio::post(work, [handler = std::move(handler_), value = std::move(value)]() mutable {
        std::move(handler)(std::move(value));
      });
    }

   private:
    Handler handler_;
    std::decay_t<decltype(asio::prefer(std::declval<asio::associated_executor_t<Handler>>(),
                                       asio::execution::outstanding_work.tracked))>
        work_;  // keeps the waiter's context running until it is completed
  };

  struct Enqueue {
    SharedReading* self;
    template <class Handler>
    void operator()(Handler&& handler) const {
      auto op = std::make_unique<WaiterOp<std::decay_t<Handler>>>(std::forward<Handler>(handler));
      {
        const std::lock_guard lock(self->mutex_);
        if (self->busy_) {
          self->waiting_.push_back(std::move(op));
          return;
        }
      }
      op->complete(std::nullopt);
    }
  };

  bool begin_reading() {
    const std::lock_guard lock(mutex_);
    if (busy_) return false;
    busy_ = true;
    return true;
  }

  void end_reading(const T& value) {
    std::vector<std::unique_ptr<Waiter>> batch;
    {
      const std::lock_guard lock(mutex_);
      busy_ = false;
      batch.swap(waiting_);
    }
    for (auto& waiter : batch) waiter->complete(value);
  }

  std::mutex mutex_;  // guards busy_ and waiting_; held for a flag or a swap
  bool busy_ = false;
  std::vector<std::unique_ptr<Waiter>> waiting_;
};

}  // namespace corvelin::core

#pragma once
// A reader-writer lock for coroutines: many readers or one writer, granted in
// arrival order so that a waiting writer is never starved by later readers.
// Waiting is cancellable; a cancelled or dropped waiter leaves no trace and
// no path (grant racing cancellation, a context torn down) loses the lock.
#include <cstddef>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/asio.hpp"

namespace corvelin {

namespace detail {

class RwState;
class RwWaitRegistry;

// One acquisition that had to queue. The handler type is erased behind
// complete() and drop(); each waiter leaves the queue exactly once and is then
// either completed or dropped, never both.
class RwWaiter {
 public:
  RwWaiter(bool exclusive, std::shared_ptr<RwState> state)
      : exclusive_(exclusive), state_(std::move(state)) {}
  virtual ~RwWaiter() = default;
  RwWaiter(const RwWaiter&) = delete;
  RwWaiter& operator=(const RwWaiter&) = delete;

  bool exclusive() const { return exclusive_; }
  const std::shared_ptr<RwState>& state() const { return state_; }

  // Hands the outcome to the handler's executor; `granted` carries the lock
  // when ec is clear. Called outside every internal mutex.
  virtual void complete(std::error_code ec, std::shared_ptr<RwState> granted) = 0;
  // The handler's context is going away: destroy the handler without running it.
  virtual void drop() = 0;

 private:
  friend class RwState;
  friend class RwWaitRegistry;
  const bool exclusive_;
  const std::shared_ptr<RwState> state_;
  // Guarded by the state's mutex.
  bool queued_ = false;
  std::list<std::shared_ptr<RwWaiter>>::iterator queue_pos_;
  // Set once before the waiter is queued.
  RwWaitRegistry* registry_ = nullptr;
  // Guarded by the registry's mutex.
  bool registered_ = false;
  std::list<std::shared_ptr<RwWaiter>>::iterator registry_pos_;
};

// The shared inside of a lock; guards and waiters keep it alive.
class RwState : public std::enable_shared_from_this<RwState> {
 public:
  struct Status {
    std::size_t readers = 0;  // read guards held
    bool writer = false;      // a write guard is held
    std::size_t waiting = 0;  // queued acquisitions
  };

  // Takes the lock at once when no one is queued and the mode allows it.
  bool try_acquire(bool exclusive);
  // Queues the waiter, then grants whatever the front of the queue allows.
  void enqueue(const std::shared_ptr<RwWaiter>& waiter);
  void release(bool exclusive);
  // Removes a queued waiter and completes it with operation_aborted.
  void cancel(const std::shared_ptr<RwWaiter>& waiter);
  // Removes a queued waiter without completing it; false if it already left.
  bool withdraw(const std::shared_ptr<RwWaiter>& waiter);
  // Completes every queued waiter with operation_aborted.
  void abort_all();
  Status status() const;

 private:
  using Waiters = std::vector<std::shared_ptr<RwWaiter>>;
  Waiters take_grantable();  // requires mutex_
  void deliver(Waiters& granted);

  mutable std::mutex mutex_;
  // Guarded by mutex_.
  std::size_t readers_ = 0;
  bool writer_ = false;
  std::list<std::shared_ptr<RwWaiter>> queue_;
};

// Per execution context, the waiters whose handlers belong to it, so that a
// context torn down with coroutines parked in a lock queue destroys those
// coroutines (and releases what they hold) like it does for timers and sockets.
class RwWaitRegistry : public asio::execution_context::service {
 public:
  inline static asio::execution_context::id id;
  explicit RwWaitRegistry(asio::execution_context& ctx) : asio::execution_context::service(ctx) {}

  void add(const std::shared_ptr<RwWaiter>& waiter);
  void remove(RwWaiter& waiter);

 private:
  void shutdown() override;

  std::mutex mutex_;
  std::list<std::shared_ptr<RwWaiter>> waiters_;  // guarded by mutex_
};

template <class Executor>
asio::execution_context& context_of(const Executor& ex) {
  if constexpr (asio::execution::is_executor<Executor>::value) {
    return asio::query(ex, asio::execution::context);
  } else {
    return ex.context();
  }
}

struct RwGuardAccess;

}  // namespace detail

// Move-only proof of holding the lock in one mode; destroying it (or unlock())
// releases the lock and lets the queue move on. A default-made guard holds nothing.
template <bool Exclusive>
class RwGuard {
 public:
  static constexpr bool exclusive = Exclusive;

  RwGuard() noexcept = default;
  RwGuard(RwGuard&& other) noexcept = default;
  RwGuard& operator=(RwGuard&& other) noexcept {
    if (this != &other) {
      unlock();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  RwGuard(const RwGuard&) = delete;
  RwGuard& operator=(const RwGuard&) = delete;
  ~RwGuard() { unlock(); }

  explicit operator bool() const noexcept { return state_ != nullptr; }
  void unlock() noexcept {
    if (auto state = std::move(state_)) state->release(Exclusive);
  }

 private:
  friend struct detail::RwGuardAccess;
  explicit RwGuard(std::shared_ptr<detail::RwState> state) noexcept : state_(std::move(state)) {}
  std::shared_ptr<detail::RwState> state_;
};

using ReadGuard = RwGuard<false>;
using WriteGuard = RwGuard<true>;

namespace detail {

struct RwGuardAccess {
  template <class Guard>
  static Guard adopt(std::shared_ptr<RwState> state) {
    return Guard(std::move(state));
  }
};

// Posts the completion to the handler's executor, clearing the handler's
// cancellation slot first: the slot belongs to the waiting operation until it
// completes, and clearing it on the handler's own executor keeps that in step
// with whoever emits into it.
template <class Handler, class Executor, class Guard>
void post_completion(Handler handler, const Executor& ex, std::error_code ec, Guard guard) {
  asio::post(ex, [handler = std::move(handler), ec, guard = std::move(guard)]() mutable {
    auto slot = asio::get_associated_cancellation_slot(handler);
    if (slot.is_connected()) slot.clear();
    std::move(handler)(ec, std::move(guard));
  });
}

template <class Guard, class Handler>
class RwWaiterOp final : public RwWaiter {
 public:
  using executor_type = asio::associated_executor_t<Handler>;
  using work_type = std::decay_t<decltype(asio::prefer(std::declval<executor_type>(),
                                                       asio::execution::outstanding_work.tracked))>;

  RwWaiterOp(std::shared_ptr<RwState> state, Handler handler)
      : RwWaiter(Guard::exclusive, std::move(state)),
        handler_(std::move(handler)),
        work_(asio::prefer(asio::get_associated_executor(*handler_), asio::execution::outstanding_work.tracked)) {}

  executor_type executor() const { return asio::get_associated_executor(*handler_); }

  void complete(std::error_code ec, std::shared_ptr<RwState> granted) override {
    auto guard = granted ? RwGuardAccess::adopt<Guard>(std::move(granted)) : Guard();
    auto work = std::move(*work_);
    work_.reset();
    auto handler = std::move(*handler_);
    handler_.reset();
    post_completion(std::move(handler), work, ec, std::move(guard));
  }

  void drop() override {
    handler_.reset();
    work_.reset();
  }

 private:
  std::optional<Handler> handler_;
  std::optional<work_type> work_;  // keeps the handler's context running while we wait
};

// Installed in the waiter's cancellation slot; every cancellation type applies,
// since leaving the queue has no side effect.
struct RwCancelHandler {
  std::shared_ptr<RwWaiter> waiter;
  void operator()(asio::cancellation_type_t type) {
    constexpr auto any = asio::cancellation_type::terminal | asio::cancellation_type::partial |
                         asio::cancellation_type::total;
    if ((type & any) != asio::cancellation_type::none) waiter->state()->cancel(waiter);
  }
};

template <class Guard>
struct RwInitiate {
  std::shared_ptr<RwState> state;

  template <class Handler>
  void operator()(Handler&& handler) const {
    using Op = RwWaiterOp<Guard, std::decay_t<Handler>>;
    if (state->try_acquire(Guard::exclusive)) {
      auto ex = asio::get_associated_executor(handler);
      post_completion(std::forward<Handler>(handler), ex, {}, RwGuardAccess::adopt<Guard>(state));
      return;
    }
    auto slot = asio::get_associated_cancellation_slot(handler);
    auto op = std::make_shared<Op>(state, std::forward<Handler>(handler));
    std::shared_ptr<RwWaiter> waiter = op;
    asio::use_service<RwWaitRegistry>(context_of(op->executor())).add(waiter);
    if (slot.is_connected()) slot.template emplace<RwCancelHandler>(waiter);
    state->enqueue(waiter);
  }
};

}  // namespace detail

// The lock must outlive the acquisitions queued on it (destroying it aborts
// them with operation_aborted); guards may outlive it harmlessly.
class AsyncRwLock {
 public:
  using Status = detail::RwState::Status;

  AsyncRwLock();
  ~AsyncRwLock();
  AsyncRwLock(const AsyncRwLock&) = delete;
  AsyncRwLock& operator=(const AsyncRwLock&) = delete;

  // Shared access; throws operation_aborted if the awaiting coroutine is cancelled.
  Task<ReadGuard> read();
  // Exclusive access; throws operation_aborted if the awaiting coroutine is cancelled.
  Task<WriteGuard> write();

  // Completion signature void(std::error_code, Guard): operation_aborted with
  // an empty guard when cancelled through the token's cancellation slot.
  template <class Token>
  auto async_read(Token&& token) {
    return asio::async_initiate<Token, void(std::error_code, ReadGuard)>(detail::RwInitiate<ReadGuard>{state_},
                                                                         token);
  }
  template <class Token>
  auto async_write(Token&& token) {
    return asio::async_initiate<Token, void(std::error_code, WriteGuard)>(detail::RwInitiate<WriteGuard>{state_},
                                                                          token);
  }

  // Succeed only when the lock can be taken without waiting behind anyone.
  std::optional<ReadGuard> try_read();
  std::optional<WriteGuard> try_write();

  Status status() const { return state_->status(); }

 private:
  std::shared_ptr<detail::RwState> state_;
};

// A value reachable only through the guards of its own lock.
template <class T>
class RwLocked {
 public:
  class ReadRef {
   public:
    const T& operator*() const { return *value_; }
    const T* operator->() const { return value_; }

   private:
    friend class RwLocked;
    ReadRef(ReadGuard guard, const T& value) : guard_(std::move(guard)), value_(&value) {}
    ReadGuard guard_;
    const T* value_;
  };

  class WriteRef {
   public:
    T& operator*() const { return *value_; }
    T* operator->() const { return value_; }

   private:
    friend class RwLocked;
    WriteRef(WriteGuard guard, T& value) : guard_(std::move(guard)), value_(&value) {}
    WriteGuard guard_;
    T* value_;
  };

  explicit RwLocked(T value) : value_(std::move(value)) {}
  template <class... Args>
  explicit RwLocked(std::in_place_t, Args&&... args) : value_(std::forward<Args>(args)...) {}
  RwLocked(const RwLocked&) = delete;
  RwLocked& operator=(const RwLocked&) = delete;

  Task<ReadRef> read() { co_return ReadRef(co_await lock_.read(), value_); }
  Task<WriteRef> write() { co_return WriteRef(co_await lock_.write(), value_); }

  std::optional<ReadRef> try_read() {
    if (auto guard = lock_.try_read()) return ReadRef(std::move(*guard), value_);
    return std::nullopt;
  }
  std::optional<WriteRef> try_write() {
    if (auto guard = lock_.try_write()) return WriteRef(std::move(*guard), value_);
    return std::nullopt;
  }

  AsyncRwLock& lock() { return lock_; }

 private:
  AsyncRwLock lock_;
  T value_;  // guarded by lock_
};

}  // namespace corvelin

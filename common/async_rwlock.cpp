/*
 * Grants a reader-writer lock to coroutines through one shared RwState, which holds the reader
 * count, the writer flag and a FIFO queue of waiters under one mutex. A call that can take the
 * lock without waiting gets it from try_acquire at once. Any other call queues a waiter. Every
 * change of state (enqueue, release, withdraw) collects the grantable waiters under the mutex and
 * then delivers them after releasing it. Each waiter is also listed in its execution context's
 * RwWaitRegistry, so tearing that context down withdraws the waiter and drops its handler unrun.
 */
#include "common/async_rwlock.hpp"

namespace corvelin {

namespace detail {

bool RwState::try_acquire(bool exclusive) {
  std::lock_guard lock(mutex_);
  // A non-empty queue refuses even a compatible request, so a reader cannot slip past a writer
  // already waiting behind current readers.
  if (!queue_.empty() || writer_ || (exclusive && readers_ > 0)) return false;
  if (exclusive) {
    writer_ = true;
  } else {
    ++readers_;
  }
  return true;
}

void RwState::enqueue(const std::shared_ptr<RwWaiter>& waiter) {
  Waiters granted;
  {
    std::lock_guard lock(mutex_);
    // The stored iterator lets withdraw erase in constant time; queued_ says whether that iterator
    // still points into the queue.
    waiter->queue_pos_ = queue_.insert(queue_.end(), waiter);
    waiter->queued_ = true;
    // Granting right after queueing covers a lock freed between the failed try_acquire and this
    // call.
    granted = take_grantable();
  }
  // Delivering outside the state's mutex keeps it released while deliver takes the registry's
  // mutex.
  deliver(granted);
}

// For example, the last reader leaving with a writer at the front takes readers_ from 1 to 0, and
// take_grantable then grants that writer.
void RwState::release(bool exclusive) {
  Waiters granted;
  {
    std::lock_guard lock(mutex_);
    if (exclusive) {
      writer_ = false;
    } else {
      --readers_;
    }
    granted = take_grantable();
  }
  deliver(granted);
}

void RwState::cancel(const std::shared_ptr<RwWaiter>& waiter) {
  // False means a grant or an abort has already taken the waiter, and its completion is already
  // posted, so cancelling does nothing.
  if (!withdraw(waiter)) return;
  waiter->complete(asio::error::operation_aborted, nullptr);
}

bool RwState::withdraw(const std::shared_ptr<RwWaiter>& waiter) {
  Waiters granted;
  {
    std::lock_guard lock(mutex_);
    if (!waiter->queued_) return false;
    queue_.erase(waiter->queue_pos_);
    waiter->queued_ = false;
    // A writer leaving the front may uncover readers that can share the lock now.
    granted = take_grantable();
  }
  if (waiter->registry_ != nullptr) waiter->registry_->remove(*waiter);
  deliver(granted);
  return true;
}

// Only the lock's destructor calls this; guards already handed out stay valid because they own the
// state.
void RwState::abort_all() {
  std::list<std::shared_ptr<RwWaiter>> aborted;
  {
    std::lock_guard lock(mutex_);
    aborted.swap(queue_);
    for (auto& waiter : aborted) waiter->queued_ = false;
  }
  for (auto& waiter : aborted) {
    if (waiter->registry_ != nullptr) waiter->registry_->remove(*waiter);
    waiter->complete(asio::error::operation_aborted, nullptr);
  }
}

RwState::Status RwState::status() const {
  std::lock_guard lock(mutex_);
  return Status{readers_, writer_, queue_.size()};
}

// The front of the queue gets the lock: one writer, or every reader up to the
// next writer. Nothing behind a waiter that cannot be granted moves ahead of it.
RwState::Waiters RwState::take_grantable() {
  // Example: with nothing held and a queue of reader, reader, writer, reader, the two readers are
  // granted and the loop stops at the writer because readers_ is 2.
  Waiters granted;
  while (!queue_.empty() && !writer_) {
    auto& front = queue_.front();
    if (front->exclusive()) {
      if (readers_ > 0) break;
      writer_ = true;
    } else {
      ++readers_;
    }
    // Cleared while the mutex is held, so a racing withdraw or cancel sees the waiter gone and
    // returns false.
    front->queued_ = false;
    granted.push_back(std::move(front));
    queue_.pop_front();
  }
  return granted;
}

void RwState::deliver(Waiters& granted) {
  for (auto& waiter : granted) {
    if (waiter->registry_ != nullptr) waiter->registry_->remove(*waiter);
    // Each granted waiter gets its own reference to the state, which becomes its guard.
    waiter->complete({}, shared_from_this());
  }
}

void RwWaitRegistry::add(const std::shared_ptr<RwWaiter>& waiter) {
  std::lock_guard lock(mutex_);
  waiter->registry_ = this;
  waiter->registry_pos_ = waiters_.insert(waiters_.end(), waiter);
  waiter->registered_ = true;
}

void RwWaitRegistry::remove(RwWaiter& waiter) {
  // Declared before the lock_guard, so this last reference is destroyed after the mutex is
  // released.
  std::shared_ptr<RwWaiter> removed;  // released after the mutex
  std::lock_guard lock(mutex_);
  if (!waiter.registered_) return;
  removed = std::move(*waiter.registry_pos_);
  waiters_.erase(waiter.registry_pos_);
  waiter.registered_ = false;
}

void RwWaitRegistry::shutdown() {
  std::list<std::shared_ptr<RwWaiter>> parked;
  {
    std::lock_guard lock(mutex_);
    parked.swap(waiters_);
    for (auto& waiter : parked) waiter->registered_ = false;
  }
  // Destroying a parked coroutine may release guards it holds, which grants
  // other waiters; no mutex of ours is held meanwhile.
  for (auto& waiter : parked) {
    // A failed withdraw means the waiter was granted or aborted meanwhile; its completion stands
    // and it is not dropped.
    if (waiter->state()->withdraw(waiter)) waiter->drop();
  }
}

}  // namespace detail

AsyncRwLock::AsyncRwLock() : state_(std::make_shared<detail::RwState>()) {}

AsyncRwLock::~AsyncRwLock() { state_->abort_all(); }

Task<ReadGuard> AsyncRwLock::read() {
  // Returns at once without queueing when the lock is free.
  if (auto guard = try_read()) co_return std::move(*guard);
  co_return co_await async_read(asio::use_awaitable);
}

Task<WriteGuard> AsyncRwLock::write() {
  if (auto guard = try_write()) co_return std::move(*guard);
  co_return co_await async_write(asio::use_awaitable);
}

std::optional<ReadGuard> AsyncRwLock::try_read() {
  if (!state_->try_acquire(false)) return std::nullopt;
  return detail::RwGuardAccess::adopt<ReadGuard>(state_);
}

std::optional<WriteGuard> AsyncRwLock::try_write() {
  if (!state_->try_acquire(true)) return std::nullopt;
  return detail::RwGuardAccess::adopt<WriteGuard>(state_);
}

}  // namespace corvelin

#pragma once
// A plain mutex that remembers when a holder left its section by an
// exception: later lockers then learn that the guarded data may be half
// changed (the lock is "poisoned") and take their fallback path instead of
// trusting it. Held only for short sections that never suspend.
#include <exception>
#include <mutex>
#include <optional>
#include <utility>

namespace corvelin {

template <class T>
class PoisonMutex {
 public:
  PoisonMutex() = default;
  explicit PoisonMutex(T value) : value_(std::move(value)) {}
  PoisonMutex(const PoisonMutex&) = delete;
  PoisonMutex& operator=(const PoisonMutex&) = delete;

  class Guard {
   public:
    explicit Guard(PoisonMutex& m) : m_(&m), lock_(m.mutex_), exceptions_(std::uncaught_exceptions()) {}
    Guard(Guard&& o) noexcept : m_(std::exchange(o.m_, nullptr)), lock_(std::move(o.lock_)), exceptions_(o.exceptions_) {}
    Guard& operator=(Guard&&) = delete;
    ~Guard() {
      if (m_ != nullptr && std::uncaught_exceptions() > exceptions_) m_->poisoned_ = true;
    }
    T& operator*() const { return m_->value_; }
    T* operator->() const { return &m_->value_; }

   private:
    PoisonMutex* m_;
    std::unique_lock<std::mutex> lock_;
    int exceptions_;
  };

  // The guard, or nothing when an earlier holder left by an exception.
  std::optional<Guard> lock() {
    Guard g(*this);
    if (poisoned_) return std::nullopt;
    return std::optional<Guard>(std::move(g));
  }

  bool is_poisoned() const {
    std::lock_guard lk(mutex_);
    return poisoned_;
  }

  // Marks the lock as if a holder had failed inside it (for tests of the
  // fallback paths).
  void poison() {
    std::lock_guard lk(mutex_);
    poisoned_ = true;
  }

 private:
  mutable std::mutex mutex_;
  bool poisoned_ = false;  // guarded by mutex_
  T value_;                // guarded by mutex_
};

}  // namespace corvelin

#pragma once
// One process-wide budget for the memory of messages that have not fully
// arrived (request lines, frames, handshake and sealed frames): however many
// connections start large messages and never finish them, together they hold
// at most the budget plus a small allowance each. A message that has arrived
// is no longer counted; each connection has one message in flight at a time.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>

namespace corvelin {

inline constexpr std::uint64_t kDefaultMessageBudgetBytes = 256ull * 1024 * 1024;
inline constexpr std::chrono::milliseconds kDefaultMessageStall{30'000};
// The first 64 KiB of every message's storage are not counted: a message of
// up to 32 KiB (its storage grows by doubling) never touches the shared
// counter, so it costs no atomic on the request path and is never refused
// for what other connections hold. That is far above a usual request, and
// even at the descriptor limit it adds up to a fixed amount.
inline constexpr std::size_t kMessageAllowanceBytes = 64 * 1024;

// Bytes taken from a limit by many threads: exact, lock free.
class MessageBudget {
 public:
  explicit MessageBudget(std::uint64_t limit) : limit_(limit) {}
  MessageBudget(const MessageBudget&) = delete;
  MessageBudget& operator=(const MessageBudget&) = delete;

  // Takes `bytes` more; false, taking nothing, when the total would pass the limit.
  bool take(std::uint64_t bytes);
  void give_back(std::uint64_t bytes) { held_.fetch_sub(bytes, std::memory_order_relaxed); }

  std::uint64_t held() const { return held_.load(std::memory_order_relaxed); }
  std::uint64_t limit() const { return limit_; }

 private:
  const std::uint64_t limit_;
  std::atomic<std::uint64_t> held_{0};
};

// The process's budget: CORVELIN_MESSAGE_BUDGET bytes (default 256 MiB),
// read once, on first use.
MessageBudget& process_message_budget();
// How long a started message may go without a byte arriving:
// CORVELIN_MESSAGE_STALL_MS (default 30,000; 0: no deadline), read once.
std::chrono::milliseconds message_stall_deadline();

// One connection's share: what its message in flight holds. Settles (gives
// everything back) when it goes, so a connection that is closed, fails or is
// cancelled at shutdown cannot leak its share.
class MessageGuard {
 public:
  explicit MessageGuard(MessageBudget& budget) : budget_(&budget) {}
  MessageGuard();  // the process's budget
  ~MessageGuard() { settle(); }
  MessageGuard(MessageGuard&& other) noexcept;
  MessageGuard& operator=(MessageGuard&& other) noexcept;

  // How the WARN lines name the connection.
  void name_peer(std::string label) { peer_ = std::move(label); }

  // A message has started and holds `bytes` of memory so far (more or less
  // than before). False, after a WARN naming the peer and the budget, when
  // that would take the total past the budget; the share is then unchanged.
  bool holding(std::size_t bytes);
  // The message's storage is about to move from `from` bytes to `to`: while
  // it moves both are held, and counted once `from` is past the allowance
  // (a small message's move never is). Afterwards holding() gives the new
  // size. False, after the WARN, as for holding().
  bool moving(std::size_t from, std::size_t to) {
    return holding(from > kMessageAllowanceBytes ? from + to : to);
  }
  // The message has fully arrived or been given up: nothing is held.
  void settle() {
    if (!in_message_) return;
    in_message_ = false;
    if (charged_ > 0) budget_->give_back(std::exchange(charged_, 0));
  }
  // Whether a message has started and not yet arrived.
  bool in_message() const { return in_message_; }
  // Writes the rate-limited WARN of a message whose bytes stopped coming.
  void report_stall(std::chrono::milliseconds stall) const;

 private:
  MessageBudget* budget_;
  std::uint64_t charged_ = 0;  // bytes taken from the budget
  bool in_message_ = false;
  std::string peer_ = "connection";
};

// Settles a guard, if there is one, when it goes: however a read ends (its
// message whole, an error, or its frame destroyed at shutdown), the share is
// given back.
class SettleOnExit {
 public:
  explicit SettleOnExit(MessageGuard* guard) : guard_(guard) {}
  ~SettleOnExit() {
    if (guard_) guard_->settle();
  }
  SettleOnExit(const SettleOnExit&) = delete;
  SettleOnExit& operator=(const SettleOnExit&) = delete;

 private:
  MessageGuard* guard_;
};

}  // namespace corvelin

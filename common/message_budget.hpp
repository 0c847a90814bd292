#pragma once
// One process-wide budget for the memory of messages (request lines, frames,
// handshake and sealed frames) and of the replies built to them: however many
// connections start large messages and never finish them, or never read what
// they are answered, together they hold at most the budget plus a small
// allowance each. A message counts from its first byte until its reply is
// done; each connection has one message in flight at a time. A started
// message must keep coming (the stall deadline) and be whole in time (the
// message deadline).
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>

namespace corvelin {

inline constexpr std::uint64_t kDefaultMessageBudgetBytes = 256ull * 1024 * 1024;
inline constexpr std::chrono::milliseconds kDefaultMessageStall{30'000};
inline constexpr std::chrono::milliseconds kDefaultMessageDeadline{60'000};
// The first 4 KiB of a message's storage, and of its reply's, are not
// counted: a usual request and its reply never touch the shared counter, so
// they cost no atomic and are never refused for what other connections hold.
// Small, because every connection may hold that much uncounted.
inline constexpr std::size_t kMessageAllowanceBytes = 4 * 1024;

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
// How long a started message may go without a byte arriving, and a reply
// write without progress: CORVELIN_MESSAGE_STALL_MS (default 30,000; 0: no
// deadline), read once.
std::chrono::milliseconds message_stall_deadline();
// How long a started message may take from its first byte to its last:
// CORVELIN_MESSAGE_DEADLINE_MS (default 60,000; 0: no deadline), read once.
std::chrono::milliseconds message_deadline();

// One connection's share: what its message holds while it arrives and is
// answered, and what the reply to it holds. Gives everything back when it
// goes, so a connection that is closed, fails or is cancelled at shutdown
// cannot leak its share.
class MessageGuard {
 public:
  using Clock = std::chrono::steady_clock;

  // Under the process's deadlines.
  explicit MessageGuard(MessageBudget& budget)
      : budget_(&budget), stall_(message_stall_deadline()), whole_(message_deadline()) {}
  MessageGuard();  // the process's budget
  ~MessageGuard() { give_back_all(); }
  MessageGuard(MessageGuard&& other) noexcept;
  MessageGuard& operator=(MessageGuard&& other) noexcept;

  // How the WARN lines name the connection.
  void name_peer(std::string label) { peer_ = std::move(label); }
  // Deadlines of the guard's own in place of the process's (0: none), for tests.
  void set_deadlines(std::chrono::milliseconds stall, std::chrono::milliseconds whole) {
    stall_ = stall;
    whole_ = whole;
  }
  // How long a started message may pause, and a reply write make no progress.
  std::chrono::milliseconds stall_deadline() const { return stall_; }

  // A message has started and its storage holds `bytes` so far (more or
  // less than before); its further bytes are awaited. False, after a WARN
  // naming the peer and the budget, when that would take the total past the
  // budget; the share is then unchanged.
  bool holding(std::size_t bytes) {
    arriving_ = true;
    return account(bytes, reply_bytes_);
  }
  // The message's storage is about to move from `from` bytes to `to`: while
  // it moves both are held, and counted once `from` is past the allowance
  // (a small message's move never is). Afterwards holding() gives the new
  // size. False, after the WARN, as for holding().
  bool moving(std::size_t from, std::size_t to) {
    return holding(from > kMessageAllowanceBytes ? from + to : to);
  }
  // The message is whole (or none is arriving) and its storage holds
  // `bytes` while it is answered. False, after the WARN, as for holding().
  bool keeping(std::size_t bytes) {
    arrived();
    return account(bytes, reply_bytes_);
  }
  // The message has fully arrived; its storage stays counted until the
  // next message starts or settle().
  void arrived() {
    arriving_ = false;
    started_ = Clock::time_point{};
  }
  // The message's storage is gone (or given up): nothing of it is held.
  void settle() {
    arrived();
    if (message_bytes_ != 0) account(0, reply_bytes_);
  }
  // The reply being built or written holds `bytes`. False, after the WARN,
  // as for holding(): the reply must be dropped and the connection closed.
  bool replying(std::size_t bytes) {
    if (bytes == reply_bytes_) return true;
    return account(message_bytes_, bytes);
  }

  // Whether a message has started and not yet arrived.
  bool in_message() const { return arriving_; }

  // When the next byte of the message in flight is due, at a read that
  // begins `now`: the stall deadline from now, or the message deadline from
  // the message's first wait (which this call records), whichever comes
  // first. `whole` says it is the message deadline; never() when neither
  // deadline is set.
  struct ByteDue {
    Clock::time_point at;
    bool whole = false;
  };
  static constexpr Clock::time_point never() { return Clock::time_point::max(); }
  ByteDue next_byte_due(Clock::time_point now);
  // Writes the rate-limited WARN of a message whose byte did not come when due.
  void report_late(const ByteDue& due) const;
  // Writes the rate-limited WARN of a reply whose write made no progress
  // for the stall deadline.
  void report_reply_stall() const;

 private:
  // Counts `message` and `reply` bytes, each beyond its allowance.
  bool account(std::size_t message, std::size_t reply);
  void give_back_all() {
    if (charged_ > 0) budget_->give_back(std::exchange(charged_, 0));
  }

  MessageBudget* budget_;
  std::uint64_t charged_ = 0;  // bytes taken from the budget
  std::size_t message_bytes_ = 0;
  std::size_t reply_bytes_ = 0;
  std::chrono::milliseconds stall_;
  std::chrono::milliseconds whole_;
  bool arriving_ = false;
  Clock::time_point started_{};  // of the message in flight's first wait; the epoch: none yet
  std::string peer_ = "connection";
};

// A reply buffer has been written: it is emptied, its room past the
// allowance goes, and the guard (if any) counts what is kept, which is
// nothing.
void release_reply_room(std::string& buffer, MessageGuard* guard = nullptr);

// Settles a guard, if there is one, whose message is still arriving when a
// read ends: however a read gives a message up (an error, or its frame
// destroyed at shutdown), the message's share is given back; a message that
// arrived keeps it.
class SettleOnExit {
 public:
  explicit SettleOnExit(MessageGuard* guard) : guard_(guard) {}
  ~SettleOnExit() {
    if (guard_ && guard_->in_message()) guard_->settle();
  }
  SettleOnExit(const SettleOnExit&) = delete;
  SettleOnExit& operator=(const SettleOnExit&) = delete;

 private:
  MessageGuard* guard_;
};

}  // namespace corvelin

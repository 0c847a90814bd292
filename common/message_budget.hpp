#pragma once
// One process-wide budget for the memory of messages (request lines, frames,
// handshake and sealed frames, the values parsed from them) and of the
// replies built to them: however many connections start large messages and
// never finish them, or never read what they are answered, together they hold
// at most the budget plus a small allowance each. Every piece of that memory
// whose size a peer decides holds a BudgetCharge against its connection's
// share (MessageGuard), taken before the memory grows and given back as it
// goes; what stays small whatever a peer sends (a connection's own state, a
// refusal's fixed text, the reply to a negotiation line of at most 8 KiB)
// is not charged. A started message must keep coming (the stall deadline)
// and be whole in time (the message deadline); a reply must keep going out
// (the stall deadline) and may not wait on its reader for longer than the
// message deadline in all.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

namespace corvelin {

// What a buffer may keep between two messages without growing again: the
// line, frame room and reply text a usual request needs.
inline constexpr std::size_t kMessageAllowanceBytes = 4 * 1024;
// What a connection holds uncounted: a usual request, the values parsed
// from it and its reply (each buffer's kept room included) never touch the
// shared counter, so they cost no atomic and are never refused for what
// other connections hold. Small, because every connection may hold that
// much uncounted.
inline constexpr std::size_t kConnectionAllowanceBytes = 2 * kMessageAllowanceBytes;
// A charge given back in one piece this large, while the budget is more
// than half taken, asks for freed memory to be returned to the system
// (common/memory_return), off the event loop.
inline constexpr std::size_t kReturnedToSystemBytes = 16 * 1024 * 1024;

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

// The process's budget (process_bounds(): CORVELIN_MESSAGE_BUDGET bytes,
// default 256 MiB), made on first use.
MessageBudget& process_message_budget();
// How long a started message may go without a byte arriving, and a reply
// write without progress (CORVELIN_MESSAGE_STALL_MS; 0: no deadline).
std::chrono::milliseconds message_stall_deadline();
// How long a started message may take from its first wait to its last byte,
// and how long a reply may wait on its reader in all
// (CORVELIN_MESSAGE_DEADLINE_MS; 0: no deadline).
std::chrono::milliseconds message_deadline();

class BudgetCharge;

// What a string's storage of `capacity` bytes becomes when it must hold
// `need`: unchanged when it fits, else grown to at least double (as the
// standard library grows it), so a charge can be taken before it grows.
constexpr std::size_t grown_room(std::size_t capacity, std::size_t need) {
  return need <= capacity ? capacity : std::max(need, 2 * capacity);
}

// One connection's share of the budget: the sum of what its charges hold,
// of which what passes kConnectionAllowanceBytes is taken from the budget;
// and the deadlines of its message in flight and of the reply to it. Lives
// at one address for the connection's life (charges point to it), and every
// charge taken against it goes before it does.
class MessageGuard {
 public:
  using Clock = std::chrono::steady_clock;

  // Under the process's deadlines.
  explicit MessageGuard(MessageBudget& budget)
      : budget_(&budget), stall_(message_stall_deadline()), whole_(message_deadline()) {}
  MessageGuard();  // the process's budget
  ~MessageGuard() { give_back_all(); }
  MessageGuard(const MessageGuard&) = delete;
  MessageGuard& operator=(const MessageGuard&) = delete;

  // How the WARN lines name the connection.
  void name_peer(std::string label) { peer_ = std::move(label); }
  // Deadlines of the guard's own in place of the process's (0: none), for tests.
  void set_deadlines(std::chrono::milliseconds stall, std::chrono::milliseconds whole) {
    stall_ = stall;
    whole_ = whole;
  }
  // How long a started message may pause, and a reply write make no progress.
  std::chrono::milliseconds stall_deadline() const { return stall_; }
  // What the connection's charges hold in all, counted or not.
  std::size_t held() const { return held_; }
  // Whether the budget was more than half taken before `gone` bytes went.
  bool budget_pressed(std::size_t gone) const { return 2 * (budget_->held() + gone) > budget_->limit(); }

  // A message has started and more of it is awaited: its reads run under
  // the deadlines from here on.
  void awaiting() { arriving_ = true; }
  // The message has fully arrived, or is given up: no byte is awaited.
  void arrived() {
    arriving_ = false;
    started_ = Clock::time_point{};
  }
  // Whether a message has started and not yet arrived.
  bool in_message() const { return arriving_; }

  // When the next byte of the message in flight is due, at a read that
  // begins `now`: the stall deadline from now, or the message deadline from
  // the message's first wait (which this call records), whichever comes
  // first. `whole` says it is the message deadline; never() when neither
  // deadline is set. For a reply's write: when room for its next byte is due.
  struct ByteDue {
    Clock::time_point at;
    bool whole = false;
  };
  static constexpr Clock::time_point never() { return Clock::time_point::max(); }
  ByteDue next_byte_due(Clock::time_point now);
  // Writes the rate-limited WARN of a message whose byte did not come when due.
  void report_late(const ByteDue& due) const { report_overdue("Message from", due); }

  // When a write of the reply that begins waiting for room `now` gives up:
  // the stall deadline from now, or when the reply's waits for room reach
  // the message deadline in all, whichever comes first. The time the server
  // spends answering between writes does not count: a reader that keeps up
  // gets every answer, however long the reply takes to make.
  ByteDue room_due(Clock::time_point now) const;
  // A write of the reply waited `waited` for room, whatever it came to.
  void waited_for_room(Clock::duration waited) { reply_waited_ += waited; }
  // The reply is all written: the next one's waits count from nothing.
  void reply_written() { reply_waited_ = Clock::duration::zero(); }
  // Writes the rate-limited WARN of a reply that got no room when due.
  void report_reply_late(const ByteDue& due) const { report_overdue("Reply to", due); }

 private:
  friend class BudgetCharge;
  friend struct MessageGuardAccess;  // tests count a connection against a budget of their own
  // A charge moves from `from` bytes to `to`: false, after the WARN naming
  // the peer and the budget, with nothing changed, when that would take the
  // total past the budget.
  bool adjust(std::size_t from, std::size_t to);
  void give_back_all() {
    if (charged_ > 0) budget_->give_back(std::exchange(charged_, 0));
  }
  void report_overdue(std::string_view subject, const ByteDue& due) const;

  MessageBudget* budget_;
  std::size_t held_ = 0;       // by every charge together
  std::uint64_t charged_ = 0;  // bytes taken from the budget: what held_ passes the allowance by
  std::chrono::milliseconds stall_;
  std::chrono::milliseconds whole_;
  bool arriving_ = false;
  Clock::time_point started_{};  // of the message in flight's first wait; the epoch: none yet
  Clock::duration reply_waited_{};  // the reply being written has waited this long for room
  std::string peer_ = "connection";
};

// The tests of the charge's own arithmetic reach its verbs through this.
struct BudgetChargeAccess;
template <class T>
class Charged;
class ChargedBuffer;
class ValueCharge;

// What a piece of memory a connection's peer can make grow holds against
// the connection's share: sized before the memory grows, given back as it
// shrinks and whole when the charge goes. A charge without a share counts
// nothing. Move only; it must go before its share. Only the types that own
// such memory move it (ChargedBuffer, Charged and its ValueCharge): no call
// site sizes a charge by hand.
class BudgetCharge {
 public:
  BudgetCharge() = default;
  explicit BudgetCharge(MessageGuard* share) : share_(share) {}
  ~BudgetCharge() { release(); }
  BudgetCharge(BudgetCharge&& other) noexcept
      : share_(other.share_), bytes_(std::exchange(other.bytes_, 0)) {}
  BudgetCharge& operator=(BudgetCharge&& other) noexcept {
    if (this != &other) {
      release();
      share_ = other.share_;
      bytes_ = std::exchange(other.bytes_, 0);
    }
    return *this;
  }
  BudgetCharge(const BudgetCharge&) = delete;
  BudgetCharge& operator=(const BudgetCharge&) = delete;

  std::size_t bytes() const { return bytes_; }
  MessageGuard* share() const { return share_; }

 private:
  friend class ChargedBuffer;
  friend class ValueCharge;
  friend struct BudgetChargeAccess;

  // The memory is about to hold `bytes` in all. False, after the share's
  // WARN, with the charge unchanged, when the growth would pass the budget:
  // the memory must then not grow, and the connection closes.
  [[nodiscard]] bool hold(std::size_t bytes) {
    if (bytes == bytes_) return true;
    if (share_ && !share_->adjust(bytes_, bytes)) return false;
    bytes_ = bytes;
    return true;
  }
  // Storage of `capacity` bytes is about to hold `need`: when it must grow
  // (to grown_room), the old and the new storage are both counted while the
  // contents move, and shrink_to afterwards gives what the new one holds.
  // False as hold() is.
  [[nodiscard]] bool room_for(std::size_t capacity, std::size_t need) {
    const std::size_t grown = grown_room(capacity, need);
    return hold(grown == capacity ? capacity : capacity + grown);
  }
  // The memory holds `bytes` now (what it no longer holds is already freed):
  // what is charged past that is given back (never refused); a charge
  // already at or below `bytes` stays as it is.
  void shrink_to(std::size_t bytes) {
    if (bytes < bytes_) give_back(bytes);
  }
  // The memory is gone.
  void release() { shrink_to(0); }
  void give_back(std::size_t bytes);

  MessageGuard* share_ = nullptr;
  std::size_t bytes_ = 0;
};

// Ends the wait for a message that is still arriving when a read ends:
// however a read gives a message up (an error, or its frame destroyed at
// shutdown), its deadlines stop; a message that arrived is left as it is.
class SettleOnExit {
 public:
  explicit SettleOnExit(MessageGuard* guard) : guard_(guard) {}
  ~SettleOnExit() {
    if (guard_ && guard_->in_message()) guard_->arrived();
  }
  SettleOnExit(const SettleOnExit&) = delete;
  SettleOnExit& operator=(const SettleOnExit&) = delete;

 private:
  MessageGuard* guard_;
};

}  // namespace corvelin

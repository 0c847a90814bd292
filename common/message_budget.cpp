#include "common/message_budget.hpp"

#include <algorithm>
#include <utility>

#include "common/bounds_settings.hpp"
#include "common/log.hpp"
#include "common/log_limit.hpp"
#include "common/log_targets.hpp"
#include "common/memory_return.hpp"

namespace corvelin {

namespace {

void refused(std::string_view peer, std::uint64_t limit) {
  LOG_WARN_LIMITED(kServerTarget, "Message from {} would pass the message budget of {} bytes — closing connection",
                   peer, limit);
}

// A message that stopped coming and one that took too long share one limit,
// and so do a reply that stopped going out and one that waited too long in
// all: a peer trickling bytes, or reading them, meets one or the other, and
// either way its lines are the same flood.
void late(std::string_view subject, std::string_view peer, std::string_view why, std::int64_t ms) {
  LOG_WARN_LIMITED(kServerTarget, "{} {} {} {} ms — closing connection", subject, peer, why, ms);
}


}  // namespace

bool MessageBudget::take(std::uint64_t bytes) {
  std::uint64_t held = held_.load(std::memory_order_relaxed);
  do {
    if (bytes > limit_ || held > limit_ - bytes) return false;
  } while (!held_.compare_exchange_weak(held, held + bytes, std::memory_order_relaxed));
  return true;
}

MessageBudget& process_message_budget() {
  static MessageBudget budget(process_bounds().message_budget_bytes);
  return budget;
}

std::chrono::milliseconds message_stall_deadline() {
  static const std::chrono::milliseconds stall = process_bounds().message_stall;
  return stall;
}

std::chrono::milliseconds message_deadline() {
  static const std::chrono::milliseconds whole = process_bounds().message_deadline;
  return whole;
}

MessageGuard::MessageGuard() : MessageGuard(process_message_budget()) {}

bool MessageGuard::adjust(std::size_t from, std::size_t to) {
  const std::size_t held = held_ - from + to;
  const std::uint64_t charge = held > kConnectionAllowanceBytes ? held - kConnectionAllowanceBytes : 0;
  if (charge < charged_) {
    budget_->give_back(charged_ - charge);
  } else if (charge > charged_) {
    if (!budget_->take(charge - charged_)) {
      refused(peer_, budget_->limit());
      return false;
    }
  }
  charged_ = charge;
  held_ = held;
  return true;
}

MessageGuard::ByteDue MessageGuard::next_byte_due(Clock::time_point now) {
  if (started_ == Clock::time_point{}) started_ = now;
  ByteDue due{never(), false};
  if (stall_.count() > 0) due.at = now + stall_;
  if (whole_.count() > 0 && started_ + whole_ <= due.at) due = ByteDue{started_ + whole_, true};
  return due;
}

void MessageGuard::report_overdue(std::string_view subject, const ByteDue& due) const {
  if (due.whole) {
    late(subject, peer_, "not complete within", whole_.count());
  } else {
    late(subject, peer_, "stalled for", stall_.count());
  }
}

MessageGuard::ByteDue MessageGuard::room_due(Clock::time_point now) const {
  ByteDue due{never(), false};
  if (stall_.count() > 0) due.at = now + stall_;
  if (whole_.count() > 0) {
    const Clock::duration left = std::max(Clock::duration::zero(), Clock::duration(whole_) - reply_waited_);
    if (now + left <= due.at) due = ByteDue{now + left, true};
  }
  return due;
}

void BudgetCharge::give_back(std::size_t bytes) {
  // Giving back is never refused.
  if (share_) share_->adjust(bytes_, bytes);
  const std::size_t gone = bytes_ - bytes;
  bytes_ = bytes;
  // A large piece (a parsed request of millions of small values, most
  // often) is freed into the allocator's pools of the thread that built it,
  // where no other thread can use it. While the budget is more than half
  // taken, large messages are arriving on many connections at once: the
  // pools' free memory then goes back to the system, so that it cannot add
  // to what the next large message, on another thread, holds. Otherwise it
  // stays for the next message of the same thread, which reuses it.
  if (gone >= kReturnedToSystemBytes && share_ && share_->budget_pressed(gone)) return_freed_memory_soon();
}

}  // namespace corvelin

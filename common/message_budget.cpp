#include "common/message_budget.hpp"

#include <utility>

#include "common/env.hpp"
#include "common/log.hpp"
#include "common/log_limit.hpp"
#include "common/log_targets.hpp"

namespace corvelin {

namespace {

void refused(std::string_view peer, std::uint64_t limit) {
  LOG_WARN_LIMITED(kServerTarget, "Message from {} would pass the message budget of {} bytes — closing connection",
                   peer, limit);
}

// A message that stopped coming and one that took too long share one limit:
// a peer trickling bytes meets one or the other, and either way its lines
// are the same flood.
void late(std::string_view peer, std::string_view why, std::int64_t ms) {
  LOG_WARN_LIMITED(kServerTarget, "Message from {} {} {} ms — closing connection", peer, why, ms);
}

void reply_stalled(std::string_view peer, std::int64_t ms) {
  LOG_WARN_LIMITED(kServerTarget, "Reply to {} stalled for {} ms — closing connection", peer, ms);
}

std::uint64_t beyond_allowance(std::size_t bytes) {
  return bytes > kMessageAllowanceBytes ? bytes - kMessageAllowanceBytes : 0;
}

std::chrono::milliseconds milliseconds_setting(const char* name, std::chrono::milliseconds fallback) {
  return std::chrono::milliseconds(env::unsigned_or<std::uint32_t>(name, static_cast<std::uint32_t>(fallback.count())));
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
  static MessageBudget budget(env::unsigned_or<std::uint64_t>("CORVELIN_MESSAGE_BUDGET", kDefaultMessageBudgetBytes));
  return budget;
}

std::chrono::milliseconds message_stall_deadline() {
  static const std::chrono::milliseconds stall = milliseconds_setting("CORVELIN_MESSAGE_STALL_MS", kDefaultMessageStall);
  return stall;
}

std::chrono::milliseconds message_deadline() {
  static const std::chrono::milliseconds whole =
      milliseconds_setting("CORVELIN_MESSAGE_DEADLINE_MS", kDefaultMessageDeadline);
  return whole;
}

MessageGuard::MessageGuard() : MessageGuard(process_message_budget()) {}

MessageGuard::MessageGuard(MessageGuard&& other) noexcept
    : budget_(other.budget_),
      charged_(std::exchange(other.charged_, 0)),
      message_bytes_(std::exchange(other.message_bytes_, 0)),
      reply_bytes_(std::exchange(other.reply_bytes_, 0)),
      stall_(other.stall_),
      whole_(other.whole_),
      arriving_(std::exchange(other.arriving_, false)),
      started_(std::exchange(other.started_, Clock::time_point{})),
      peer_(std::move(other.peer_)) {}

MessageGuard& MessageGuard::operator=(MessageGuard&& other) noexcept {
  if (this == &other) return *this;
  give_back_all();
  budget_ = other.budget_;
  charged_ = std::exchange(other.charged_, 0);
  message_bytes_ = std::exchange(other.message_bytes_, 0);
  reply_bytes_ = std::exchange(other.reply_bytes_, 0);
  stall_ = other.stall_;
  whole_ = other.whole_;
  arriving_ = std::exchange(other.arriving_, false);
  started_ = std::exchange(other.started_, Clock::time_point{});
  peer_ = std::move(other.peer_);
  return *this;
}

bool MessageGuard::account(std::size_t message, std::size_t reply) {
  const std::uint64_t charge = beyond_allowance(message) + beyond_allowance(reply);
  if (charge < charged_) {
    budget_->give_back(charged_ - charge);
  } else if (charge > charged_) {
    if (!budget_->take(charge - charged_)) {
      refused(peer_, budget_->limit());
      return false;
    }
  }
  charged_ = charge;
  message_bytes_ = message;
  reply_bytes_ = reply;
  return true;
}

MessageGuard::ByteDue MessageGuard::next_byte_due(Clock::time_point now) {
  if (started_ == Clock::time_point{}) started_ = now;
  ByteDue due{never(), false};
  if (stall_.count() > 0) due.at = now + stall_;
  if (whole_.count() > 0 && started_ + whole_ <= due.at) due = ByteDue{started_ + whole_, true};
  return due;
}

void MessageGuard::report_late(const ByteDue& due) const {
  if (due.whole) {
    late(peer_, "not complete within", whole_.count());
  } else {
    late(peer_, "stalled for", stall_.count());
  }
}

void release_reply_room(std::string& buffer, MessageGuard* guard) {
  buffer.clear();
  if (buffer.capacity() > kMessageAllowanceBytes) std::string().swap(buffer);
  if (guard) guard->replying(buffer.capacity());
}

void MessageGuard::report_reply_stall() const { reply_stalled(peer_, stall_.count()); }

}  // namespace corvelin

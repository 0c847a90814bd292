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

void stalled(std::string_view peer, std::int64_t ms) {
  LOG_WARN_LIMITED(kServerTarget, "Message from {} stalled for {} ms — closing connection", peer, ms);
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
  static const std::chrono::milliseconds stall(env::unsigned_or<std::uint32_t>(
      "CORVELIN_MESSAGE_STALL_MS", static_cast<std::uint32_t>(kDefaultMessageStall.count())));
  return stall;
}

MessageGuard::MessageGuard() : MessageGuard(process_message_budget()) {}

MessageGuard::MessageGuard(MessageGuard&& other) noexcept
    : budget_(other.budget_),
      charged_(std::exchange(other.charged_, 0)),
      in_message_(std::exchange(other.in_message_, false)),
      peer_(std::move(other.peer_)) {}

MessageGuard& MessageGuard::operator=(MessageGuard&& other) noexcept {
  if (this == &other) return *this;
  settle();
  budget_ = other.budget_;
  charged_ = std::exchange(other.charged_, 0);
  in_message_ = std::exchange(other.in_message_, false);
  peer_ = std::move(other.peer_);
  return *this;
}

bool MessageGuard::holding(std::size_t bytes) {
  in_message_ = true;
  const std::uint64_t charge = bytes > kMessageAllowanceBytes ? bytes - kMessageAllowanceBytes : 0;
  if (charge < charged_) {
    budget_->give_back(charged_ - charge);
  } else if (charge > charged_) {
    if (!budget_->take(charge - charged_)) {
      refused(peer_, budget_->limit());
      return false;
    }
  }
  charged_ = charge;
  return true;
}

void MessageGuard::report_stall(std::chrono::milliseconds stall) const { stalled(peer_, stall.count()); }

}  // namespace corvelin

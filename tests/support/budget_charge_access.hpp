#pragma once
// The budget's charge verbs, which only the charged types call, reached by
// the tests of the charge's own arithmetic; and a connection's share counted
// against a budget of the test's own.
#include <cstddef>
#include <stdexcept>

#include "common/message_budget.hpp"

namespace corvelin {

struct BudgetChargeAccess {
  static bool hold(BudgetCharge& charge, std::size_t bytes) { return charge.hold(bytes); }
  static bool room_for(BudgetCharge& charge, std::size_t capacity, std::size_t need) {
    return charge.room_for(capacity, need);
  }
  static void shrink_to(BudgetCharge& charge, std::size_t bytes) { charge.shrink_to(bytes); }
  static void release(BudgetCharge& charge) { charge.release(); }
};

struct MessageGuardAccess {
  // `guard` counts against `budget` from now on. Only while none of its
  // charges holds anything: a charge gives back to whatever budget its
  // guard names when it goes, so a switch under a held charge would give
  // one budget what another lent.
  static void count_against(MessageGuard& guard, MessageBudget& budget) {
    if (guard.held_ != 0) throw std::logic_error("count_against: a charge of this connection still holds memory");
    guard.budget_ = &budget;
  }
};

}  // namespace corvelin

#pragma once
// The budget's charge verbs, which only the charged types call, reached by
// the tests of the charge's own arithmetic.
#include <cstddef>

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

}  // namespace corvelin

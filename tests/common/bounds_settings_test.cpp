#include "common/bounds_settings.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <iterator>
#include <utility>
#include <string>
#include <vector>

#include "support/log_capture.hpp"
#include "support/scoped_env.hpp"

namespace corvelin {
namespace {

constexpr const char* kNames[] = {"CORVELIN_MESSAGE_BUDGET", "CORVELIN_MESSAGE_STALL_MS",
                                  "CORVELIN_MESSAGE_DEADLINE_MS", "CORVELIN_AUDIT_REFUSAL_RATE",
                                  "CORVELIN_AUDIT_REFUSAL_TOTAL_RATE"};

class BoundsSettingsTest : public ::testing::Test {
 protected:
  static void set(const char* name, const char* value) { ::setenv(name, value, 1); }

  corvelin::testing::UnsetEnv unset_{kNames};
  corvelin::testing::LogCapture logs{"info"};
};

// The five settings as read, in kNames' order.
std::string read_settings() {
  const BoundsSettings b = BoundsSettings::from_env();
  return fmt::format("{} {} {} {} {}", b.message_budget_bytes, b.message_stall.count(), b.message_deadline.count(),
                     b.audit_refusal_rate, b.audit_refusal_total_rate);
}

constexpr const char* kDefaults = "268435456 30000 60000 100 500";

TEST_F(BoundsSettingsTest, ValidValuesAreTakenAndUnsetOnesAreTheDefaultsSilently) {
  EXPECT_EQ(read_settings(), kDefaults);
  const char* values[] = {"+1048576", "0", "4294967295", "0", "7"};
  for (std::size_t i = 0; i < std::size(kNames); ++i) set(kNames[i], values[i]);
  EXPECT_EQ(read_settings(), "1048576 0 4294967295 0 7");
  EXPECT_TRUE(logs.lines().empty());
}

// Every one of them: the default, after one WARN naming the variable, its
// value and the default.
TEST_F(BoundsSettingsTest, AnInvalidValueWarnsOnceAndGivesTheDefault) {
  const char* values[] = {"64MiB", "4294967296", "-1", " 5", ""};
  for (std::size_t i = 0; i < std::size(kNames); ++i) set(kNames[i], values[i]);
  EXPECT_EQ(read_settings(), kDefaults);
  const std::vector<std::string> expected = {
      "ignoring malformed env var CORVELIN_MESSAGE_BUDGET=64MiB, using the default 268435456",
      "ignoring malformed env var CORVELIN_MESSAGE_STALL_MS=4294967296, using the default 30000",
      "ignoring malformed env var CORVELIN_MESSAGE_DEADLINE_MS=-1, using the default 60000",
      "ignoring malformed env var CORVELIN_AUDIT_REFUSAL_RATE= 5, using the default 100",
      "ignoring malformed env var CORVELIN_AUDIT_REFUSAL_TOTAL_RATE=, using the default 500",
  };
  EXPECT_EQ(logs.messages("WARN", "corvelin_core::config"), expected);
}

// A budget too small for a usual request (0 included: it is not "no
// limit") is raised to the floor, after one WARN naming the variable, the
// value and the floor; the floor itself is taken silently.
TEST_F(BoundsSettingsTest, ABudgetBelowTheFloorWarnsOnceAndGivesTheFloor) {
  const std::pair<const char*, std::string> cases[] = {
      {"0", "CORVELIN_MESSAGE_BUDGET=0 is too small for a usual request, using the floor 1048576"},
      {"1", "CORVELIN_MESSAGE_BUDGET=1 is too small for a usual request, using the floor 1048576"},
      {"+1048575", "CORVELIN_MESSAGE_BUDGET=1048575 is too small for a usual request, using the floor 1048576"},
      {"1048576", ""},
  };
  for (const auto& [value, warning] : cases) {
    logs.clear();
    set("CORVELIN_MESSAGE_BUDGET", value);
    EXPECT_EQ(BoundsSettings::from_env().message_budget_bytes, kMinMessageBudgetBytes) << value;
    const auto warnings = logs.messages("WARN", "corvelin_core::config");
    EXPECT_EQ(warnings, warning.empty() ? std::vector<std::string>{} : std::vector<std::string>{warning}) << value;
  }
}

}  // namespace
}  // namespace corvelin

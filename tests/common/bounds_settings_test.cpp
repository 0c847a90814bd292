#include "common/bounds_settings.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "support/log_capture.hpp"
#include "support/scoped_env.hpp"

namespace corvelin {
namespace {

using namespace std::chrono_literals;

constexpr const char* kNames[] = {"CORVELIN_MESSAGE_BUDGET", "CORVELIN_MESSAGE_STALL_MS",
                                  "CORVELIN_MESSAGE_DEADLINE_MS", "CORVELIN_AUDIT_REFUSAL_RATE",
                                  "CORVELIN_AUDIT_REFUSAL_TOTAL_RATE"};

class BoundsSettingsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* name : kNames) {
      saved_.push_back(std::make_unique<corvelin::testing::ScopedEnv>(name));
      saved_.back()->unset();
    }
  }
  static void set(const char* name, const char* value) { ::setenv(name, value, 1); }

  corvelin::testing::LogCapture logs{"info"};

 private:
  std::vector<std::unique_ptr<corvelin::testing::ScopedEnv>> saved_;
};

TEST_F(BoundsSettingsTest, ValidValuesAreTakenAndUnsetOnesAreTheDefaultsSilently) {
  const BoundsSettings defaults = BoundsSettings::from_env();
  EXPECT_EQ(defaults.message_budget_bytes, 256u << 20);
  EXPECT_EQ(defaults.message_stall, 30000ms);
  EXPECT_EQ(defaults.message_deadline, 60000ms);
  EXPECT_EQ(defaults.audit_refusal_rate, 100u);
  EXPECT_EQ(defaults.audit_refusal_total_rate, 500u);
  set("CORVELIN_MESSAGE_BUDGET", "+1048576");
  set("CORVELIN_MESSAGE_STALL_MS", "0");
  set("CORVELIN_MESSAGE_DEADLINE_MS", "4294967295");
  set("CORVELIN_AUDIT_REFUSAL_RATE", "0");
  set("CORVELIN_AUDIT_REFUSAL_TOTAL_RATE", "7");
  const BoundsSettings read = BoundsSettings::from_env();
  EXPECT_EQ(read.message_budget_bytes, 1u << 20);
  EXPECT_EQ(read.message_stall, 0ms);
  EXPECT_EQ(read.message_deadline, 4294967295ms);
  EXPECT_EQ(read.audit_refusal_rate, 0u);
  EXPECT_EQ(read.audit_refusal_total_rate, 7u);
  EXPECT_TRUE(logs.lines().empty());
}

// Every one of them: the default, after one WARN naming the variable, its
// value and the default.
TEST_F(BoundsSettingsTest, AnInvalidValueWarnsOnceAndGivesTheDefault) {
  set("CORVELIN_MESSAGE_BUDGET", "64MiB");
  set("CORVELIN_MESSAGE_STALL_MS", "4294967296");
  set("CORVELIN_MESSAGE_DEADLINE_MS", "-1");
  set("CORVELIN_AUDIT_REFUSAL_RATE", " 5");
  set("CORVELIN_AUDIT_REFUSAL_TOTAL_RATE", "");
  const BoundsSettings read = BoundsSettings::from_env();
  EXPECT_EQ(read.message_budget_bytes, 256u << 20);
  EXPECT_EQ(read.message_stall, 30000ms);
  EXPECT_EQ(read.message_deadline, 60000ms);
  EXPECT_EQ(read.audit_refusal_rate, 100u);
  EXPECT_EQ(read.audit_refusal_total_rate, 500u);
  const std::vector<std::string> expected = {
      "ignoring malformed env var CORVELIN_MESSAGE_BUDGET=64MiB, using the default 268435456",
      "ignoring malformed env var CORVELIN_MESSAGE_STALL_MS=4294967296, using the default 30000",
      "ignoring malformed env var CORVELIN_MESSAGE_DEADLINE_MS=-1, using the default 60000",
      "ignoring malformed env var CORVELIN_AUDIT_REFUSAL_RATE= 5, using the default 100",
      "ignoring malformed env var CORVELIN_AUDIT_REFUSAL_TOTAL_RATE=, using the default 500",
  };
  EXPECT_EQ(logs.messages("WARN", "corvelin_core::config"), expected);
}

}  // namespace
}  // namespace corvelin

/*
 * Tests IpcSettings::from_env, which reads five environment variables into auth mode, handshake
 * deadline, session TTL, sweep period and cipher floor. Each test starts with all five unset and
 * captures the log. read_settings prints the result on one line, so a whole configuration compares
 * against a single string. Valid values are taken silently; a malformed or empty one yields that
 * field's default and one WARN from corvelin_core::config.
 */
#include "server/ipc/front/ipc_settings.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <iterator>
#include <string>
#include <vector>

#include "support/log_capture.hpp"
#include "support/scoped_env.hpp"

namespace corvelin::ipc {
namespace {

// Order matters: the value arrays are paired with these names by index, and read_settings prints
// in the same order.
constexpr const char* kNames[] = {"CORVELIN_AUTH_MODE", "CORVELIN_HANDSHAKE_DEADLINE", "CORVELIN_SESSION_TTL",
                                  "CORVELIN_SESSION_SWEEP", "CORVELIN_CIPHER_FLOOR"};

class StartSettingsTest : public ::testing::Test {
 protected:
  static void set(const char* name, const char* value) { ::setenv(name, value, 1); }

  // Unsets all five for the test's duration; set() then overwrites them directly with setenv.
  corvelin::testing::UnsetEnv unset_{kNames};
  // Captured from info level upward, so any logged line, not only a warning, fails the empty check
  // below.
  corvelin::testing::LogCapture logs_{"info"};
};

// The settings as read, in kNames' order.
std::string read_settings() {
  const IpcSettings s = IpcSettings::from_env();
  return fmt::format("{} {} {} {} {}", auth_mode_name(s.auth_mode), s.handshake_deadline_secs,
                     s.sessions.ttl.count(), s.sessions.period.count(), zarn::cipher_suite_name(s.cipher_floor));
}

constexpr const char* kDefaults = "permissive 30 3600 300 null";

TEST_F(StartSettingsTest, ValidValuesAreTakenAndUnsetOnesAreTheDefaultsSilently) {
  EXPECT_EQ(read_settings(), kDefaults);
  // Parsing accepts a mixed-case "Strict" as enforced, a leading "+" on numbers, and an underscore
  // in the cipher name, which prints with a hyphen.
  const char* values[] = {"Strict", "+5", "60", "0", "hmac_plain"};
  for (std::size_t i = 0; i < std::size(kNames); ++i) set(kNames[i], values[i]);
  // A sweep pause of 0 would spin: one second instead.
  EXPECT_EQ(read_settings(), "enforced 5 60 1 hmac-plain");
  // The largest 64-bit value is accepted for the TTL but saturated rather than refused, and a
  // deadline of 0 stays 0, unlike the sweep.
  const char* others[] = {"permissive", "0", "18446744073709551615", "1", "none"};
  for (std::size_t i = 0; i < std::size(kNames); ++i) set(kNames[i], others[i]);
  const auto capped = IpcSettings::from_env();
  EXPECT_EQ(capped.auth_mode, AuthMode::Permissive);
  EXPECT_EQ(capped.handshake_deadline_secs, 0u);
  EXPECT_GT(capped.sessions.ttl, std::chrono::hours(24 * 365 * 100));  // capped at the clock's range
  EXPECT_EQ(capped.cipher_floor, zarn::CipherSuite::Null);
  EXPECT_TRUE(logs_.lines().empty());
}

// Each of them: the default, after one WARN naming the variable, its value
// and the default. A mistyped auth mode or cipher floor no longer passes for
// "permissive" or "no floor" without a word.
TEST_F(StartSettingsTest, AnInvalidValueWarnsOnceAndGivesTheDefault) {
  // One malformed value per variable: a misspelt mode, a unit suffix, a negative number, one past
  // the 64-bit maximum, and a cipher name with a leading space, which is not trimmed.
  const char* values[] = {"enforcd", "30s", "-1", "18446744073709551616", " chacha20-poly1305"};
  for (std::size_t i = 0; i < std::size(kNames); ++i) set(kNames[i], values[i]);
  EXPECT_EQ(read_settings(), kDefaults);
  const std::vector<std::string> expected = {
      "ignoring malformed env var CORVELIN_AUTH_MODE=enforcd, using the default permissive",
      "ignoring malformed env var CORVELIN_HANDSHAKE_DEADLINE=30s, using the default 30",
      "ignoring malformed env var CORVELIN_SESSION_TTL=-1, using the default 3600",
      "ignoring malformed env var CORVELIN_SESSION_SWEEP=18446744073709551616, using the default 300",
      "ignoring malformed env var CORVELIN_CIPHER_FLOOR= chacha20-poly1305, using the default none",
  };
  EXPECT_EQ(logs_.messages("WARN", "corvelin_core::config"), expected);
  // An empty string counts as malformed, not as unset, so each of the five warns again.
  for (const char* empty_case : kNames) set(empty_case, "");
  logs_.clear();
  EXPECT_EQ(read_settings(), kDefaults);
  EXPECT_EQ(logs_.messages("WARN", "corvelin_core::config").size(), std::size(kNames));
}

}  // namespace
}  // namespace corvelin::ipc

/*
 * Tests configuration loading. Config::from_env fills settings from CORVELIN_ variables and falls
 * back to defaults. A present, valid-UTF-8 value that fails to parse leaves one warning in the
 * log, while a value that is not UTF-8 counts as unset without a warning. The parsers for topology
 * paths, owned networks and instance ids are checked directly, and so is the text that
 * ConfigSnapshot::capture and diff render. The ConfigEnv fixture clears every listed variable
 * before each test, so defaults and warnings come only from what that test sets.
 */
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "support/log_capture.hpp"
#include "core/config.hpp"
#include "support/scoped_env.hpp"

namespace corvelin::core {
namespace {

// The fixture unsets each of these names. A variable missing from this list would let the runner's
// own environment leak into the tests that expect defaults.
constexpr const char* kVariables[] = {
    "CORVELIN_LISTEN_ADDR",           "CORVELIN_DATA_DIR",           "CORVELIN_LINEAGE_ID",
    "CORVELIN_TOPOLOGY_PATH",         "CORVELIN_SIGMA_THRESHOLD",    "CORVELIN_DOS_LOAD_THRESHOLD",
    "CORVELIN_SPAWN_RATE_THRESHOLD",  "CORVELIN_GENETIC_CONFIDENCE", "CORVELIN_BEHAVIORAL_WINDOW",
    "CORVELIN_BEHAVIORAL_MIN_OBS",    "CORVELIN_AUDIT_LOG_CAPACITY", "CORVELIN_CONNECTIVITY_THRESHOLD",
    "CORVELIN_SKIP_SYNTHETIC_BASELINE", "CORVELIN_OWNED_NETWORKS",     "CORVELIN_AUDIT_REFUSAL_RATE",
    "CORVELIN_AUDIT_REFUSAL_TOTAL_RATE", "CORVELIN_MESSAGE_BUDGET",     "CORVELIN_MESSAGE_STALL_MS",
    "CORVELIN_MESSAGE_DEADLINE_MS",
};

// Every variable of the configuration unset (and restored afterwards), with
// the log captured at the default level.
class ConfigEnv : public ::testing::Test {
 protected:
  // The overwrite flag of 1 replaces any earlier value, which lets the table-driven tests reuse
  // one variable for every case.
  static void set(const char* name, const char* value) { ::setenv(name, value, 1); }

  corvelin::testing::UnsetEnv unset_{kVariables};
  corvelin::testing::LogCapture logs{"info"};
};

// Accepts only 0-9 and a-f. An empty string passes, so the caller checks the length separately.
bool is_lower_hex(std::string_view s) {
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

TEST_F(ConfigEnv, NoVariablesGiveTheDefaultsSilently) {
  const Config c = Config::from_env();
  EXPECT_EQ(c.service.name, "Corvelin");
  EXPECT_EQ(c.service.log_level, "info");
  EXPECT_EQ(c.service.data_dir, "./data");
  EXPECT_EQ(c.service.listen_addr, "127.0.0.1");
  EXPECT_EQ(c.service.port, 0);
  // The id depends on the clock and the process, as InstanceIdTest shows, so only its length and
  // alphabet are checked here.
  EXPECT_EQ(c.service.instance_id.size(), 32u);
  EXPECT_TRUE(is_lower_hex(c.service.instance_id)) << c.service.instance_id;

  EXPECT_EQ(c.detection.sensitive_ports, (std::vector<std::uint16_t>{22, 23, 3389, 445, 135}));
  EXPECT_EQ(c.detection.sigma_threshold, 2.5);
  EXPECT_EQ(c.detection.dos_load_threshold, 0.9);
  EXPECT_EQ(c.detection.spawn_rate_threshold, 50.0);
  EXPECT_EQ(c.detection.genetic_confidence, 0.95);
  EXPECT_EQ(c.detection.connectivity_threshold, 0.5);
  EXPECT_EQ(c.detection.exfil_min_bytes, 100000u);
  EXPECT_EQ(c.detection.connectivity_window, 20u);
  EXPECT_EQ(c.behavioral_window, 100u);
  EXPECT_EQ(c.behavioral_min_obs, 10u);
  EXPECT_EQ(c.audit_log_capacity, 1024u);
  EXPECT_EQ(c.bounds.audit_refusal_rate, 100u);
  EXPECT_EQ(c.bounds.audit_refusal_total_rate, 500u);
  EXPECT_EQ(c.lineage_id, std::nullopt);
  EXPECT_EQ(c.topology_path, std::nullopt);
  EXPECT_TRUE(c.reconnaissance && c.threat_detection && c.auto_defense && c.observability);
  EXPECT_FALSE(c.skip_synthetic_baseline);
  // The streamed front() is evaluated only when the assertion fails, that is, only when the list
  // is non-empty.
  EXPECT_TRUE(logs.lines().empty()) << logs.lines().front();
}

TEST_F(ConfigEnv, EachVariableLandsInItsOwnField) {
  set("CORVELIN_LISTEN_ADDR", "0.0.0.0");
  set("CORVELIN_DATA_DIR", "/var/lib/x");
  set("CORVELIN_LINEAGE_ID", " fam ");
  set("CORVELIN_TOPOLOGY_PATH", "1,2");
  set("CORVELIN_SIGMA_THRESHOLD", "1.5");
  set("CORVELIN_DOS_LOAD_THRESHOLD", "2.5");
  set("CORVELIN_SPAWN_RATE_THRESHOLD", "3.5");
  set("CORVELIN_GENETIC_CONFIDENCE", "4.5");
  set("CORVELIN_BEHAVIORAL_WINDOW", "11");
  set("CORVELIN_BEHAVIORAL_MIN_OBS", "12");
  set("CORVELIN_AUDIT_LOG_CAPACITY", "13");
  set("CORVELIN_AUDIT_REFUSAL_RATE", "14");
  set("CORVELIN_AUDIT_REFUSAL_TOTAL_RATE", "15");
  set("CORVELIN_CONNECTIVITY_THRESHOLD", "5.5");
  set("CORVELIN_SKIP_SYNTHETIC_BASELINE", "1");
  const Config c = Config::from_env();
  EXPECT_EQ(c.service.listen_addr, "0.0.0.0");
  EXPECT_EQ(c.service.data_dir, "/var/lib/x");
  EXPECT_EQ(c.lineage_id, " fam ");  // not trimmed
  // The topology text goes through the same comma parsing that TopologyPathTest covers.
  EXPECT_EQ(c.topology_path, (std::vector<std::uint8_t>{1, 2}));
  EXPECT_EQ(c.detection.sigma_threshold, 1.5);
  EXPECT_EQ(c.detection.dos_load_threshold, 2.5);
  EXPECT_EQ(c.detection.spawn_rate_threshold, 3.5);
  EXPECT_EQ(c.detection.genetic_confidence, 4.5);
  EXPECT_EQ(c.behavioral_window, 11u);
  EXPECT_EQ(c.behavioral_min_obs, 12u);
  EXPECT_EQ(c.audit_log_capacity, 13u);
  EXPECT_EQ(c.bounds.audit_refusal_rate, 14u);
  EXPECT_EQ(c.bounds.audit_refusal_total_rate, 15u);
  EXPECT_EQ(c.detection.connectivity_threshold, 5.5);
  EXPECT_TRUE(c.skip_synthetic_baseline);
  // Service port stays at its default of 0.
  EXPECT_EQ(c.service.port, 0);  // no variable sets it
  EXPECT_TRUE(logs.lines().empty());
}

TEST_F(ConfigEnv, EmptyTextsStayEmptyButAnEmptyLineageIdMeansNone) {
  set("CORVELIN_LISTEN_ADDR", "");
  set("CORVELIN_DATA_DIR", "");
  set("CORVELIN_LINEAGE_ID", "");
  const Config c = Config::from_env();
  EXPECT_EQ(c.service.listen_addr, "");
  EXPECT_EQ(c.service.data_dir, "");
  // Listen address and data directory keep an empty value as given, but an empty lineage id
  // becomes nullopt.
  EXPECT_EQ(c.lineage_id, std::nullopt);
}

// None of these values is valid UTF-8, including a valid digit followed by a stray byte. Each
// field keeps its default, and nothing is logged.
TEST_F(ConfigEnv, ValuesThatAreNotUtf8CountAsUnsetWithoutWarning) {
  set("CORVELIN_DATA_DIR", "\xff");
  set("CORVELIN_LINEAGE_ID", "a\xc0");
  set("CORVELIN_SIGMA_THRESHOLD", "\xff");
  set("CORVELIN_AUDIT_LOG_CAPACITY", "7\xff");
  const Config c = Config::from_env();
  EXPECT_EQ(c.service.data_dir, "./data");
  EXPECT_EQ(c.lineage_id, std::nullopt);
  EXPECT_EQ(c.detection.sigma_threshold, 2.5);
  EXPECT_EQ(c.audit_log_capacity, 1024u);
  EXPECT_TRUE(logs.lines().empty());
}

TEST_F(ConfigEnv, MalformedFloatWarnsOnceAndKeepsTheDefault) {
  set("CORVELIN_SIGMA_THRESHOLD", "abc");
  const Config c = Config::from_env();
  EXPECT_EQ(c.detection.sigma_threshold, 2.5);
  const auto lines = logs.lines();
  ASSERT_EQ(lines.size(), 1u);
  // A float warning names the variable and the raw value but not the default, unlike the
  // refusal-rate warnings below.
  EXPECT_TRUE(
      lines[0].ends_with(" WARN corvelin_core::config: ignoring malformed env var CORVELIN_SIGMA_THRESHOLD=abc\n"))
      << lines[0];
}

TEST_F(ConfigEnv, MalformedRefusalRatesWarnAndKeepTheirDefaults) {
  set("CORVELIN_AUDIT_REFUSAL_RATE", "-1");
  set("CORVELIN_AUDIT_REFUSAL_TOTAL_RATE", "5k");
  const Config c = Config::from_env();
  EXPECT_EQ(c.bounds.audit_refusal_rate, 100u);
  EXPECT_EQ(c.bounds.audit_refusal_total_rate, 500u);
  const auto lines = logs.lines();
  ASSERT_EQ(lines.size(), 2u);
  // The refusal-rate warnings also state the default that stays in use. A negative number and a
  // unit suffix both count as malformed.
  EXPECT_TRUE(lines[0].ends_with("ignoring malformed env var CORVELIN_AUDIT_REFUSAL_RATE=-1, using the default 100\n"))
      << lines[0];
  EXPECT_TRUE(
      lines[1].ends_with("ignoring malformed env var CORVELIN_AUDIT_REFUSAL_TOTAL_RATE=5k, using the default 500\n"))
      << lines[1];
}

TEST_F(ConfigEnv, RawValueInTheWarningCannotBreakTheLine) {
  set("CORVELIN_BEHAVIORAL_WINDOW", "1\n2\x1b");
  EXPECT_EQ(Config::from_env().behavioral_window, 100u);
  ASSERT_EQ(logs.lines().size(), 1u);
  EXPECT_TRUE(logs.lines()[0].ends_with("CORVELIN_BEHAVIORAL_WINDOW=1\\n2\\u{1b}\n")) << logs.lines()[0];
}

TEST_F(ConfigEnv, FloatSettingsSyntax) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* raw;
    double value;  // the default 2.5 when the value warns
    bool warns;
  };
  // Accepted: a sign, a leading or trailing dot, an exponent, overflow to infinity (1E400) and the
  // word Infinity. Rejected with a warning: surrounding spaces, a comma decimal, a bare exponent,
  // hex, a lone sign and the empty string.
  const Case cases[] = {
      {"3", 3.0, false},       {"+4.5e0", 4.5, false}, {"-2", -2.0, false},  {".5", 0.5, false},
      {"5.", 5.0, false},      {"1E400", inf, false},  {"-Infinity", -inf, false}, {"0", 0.0, false},
      {"abc", 2.5, true},      {"", 2.5, true},        {" 3", 2.5, true},    {"3 ", 2.5, true},
      {"1,5", 2.5, true},      {"e5", 2.5, true},      {"0x10", 2.5, true},  {"+", 2.5, true},
  };
  for (const auto& tc : cases) {
    logs.clear();
    set("CORVELIN_SIGMA_THRESHOLD", tc.raw);
    EXPECT_EQ(Config::from_env().detection.sigma_threshold, tc.value) << '"' << tc.raw << '"';
    EXPECT_EQ(logs.lines().size(), tc.warns ? 1u : 0u) << '"' << tc.raw << '"';
  }
  logs.clear();
  set("CORVELIN_SIGMA_THRESHOLD", "nan");
  // NaN is accepted without a warning, so a threshold can end up NaN.
  EXPECT_TRUE(std::isnan(Config::from_env().detection.sigma_threshold));
  EXPECT_TRUE(logs.lines().empty());
}

TEST_F(ConfigEnv, CountSettingsSyntax) {
  struct Case {
    const char* raw;
    std::uint64_t value;  // the default 1024 when the value warns
    bool warns;
  };
  // One leading plus and leading zeros are allowed, up to 2^64-1. One past the maximum warns
  // instead of wrapping, as do negatives, decimals, spaces and a doubled sign.
  const Case cases[] = {
      {"+7", 7, false},
      {"0", 0, false},
      {"007", 7, false},
      {"18446744073709551615", std::numeric_limits<std::uint64_t>::max(), false},
      {"18446744073709551616", 1024, true},
      {"99999999999999999999999", 1024, true},
      {"", 1024, true},
      {"-1", 1024, true},
      {"+", 1024, true},
      {" 7", 1024, true},
      {"7 ", 1024, true},
      {"1.0", 1024, true},
      {"++7", 1024, true},
  };
  for (const auto& tc : cases) {
    logs.clear();
    set("CORVELIN_AUDIT_LOG_CAPACITY", tc.raw);
    EXPECT_EQ(Config::from_env().audit_log_capacity, tc.value) << '"' << tc.raw << '"';
    const auto lines = logs.lines();
    ASSERT_EQ(lines.size(), tc.warns ? 1u : 0u) << '"' << tc.raw << '"';
    if (tc.warns) {
      EXPECT_NE(lines[0].find(std::string("ignoring malformed env var CORVELIN_AUDIT_LOG_CAPACITY=") + tc.raw + "\n"),
                std::string::npos)
          << lines[0];
    }
  }
}

TEST_F(ConfigEnv, SkipSyntheticBaselineSwitch) {
  // Only 1, or true in any letter case, turns the switch on. Nothing is trimmed, so every other
  // text, including "yes" and "11", reads as off.
  const std::pair<const char*, bool> cases[] = {
      {"1", true},   {"true", true},   {"TrUe", true},  {"TRUE", true},  {"yes", false},
      {"0", false},  {" true", false}, {"true ", false}, {"", false},    {"11", false},
  };
  for (const auto& [raw, on] : cases) {
    set("CORVELIN_SKIP_SYNTHETIC_BASELINE", raw);
    EXPECT_EQ(Config::from_env().skip_synthetic_baseline, on) << '"' << raw << '"';
  }
}

TEST(TopologyPathTest, KeepsEveryPieceThatIsAByte) {
  using Path = std::optional<std::vector<std::uint8_t>>;
  // Splits on commas, trims each piece including Unicode white space, and keeps the pieces that
  // parse as 0..255 with at most one plus sign. A list with no kept piece becomes nullopt. "1 2"
  // fails because inner space is not trimmed.
  const std::pair<const char*, Path> cases[] = {
      {"1, 2,x,300,+3,", Path{{1, 2, 3}}},
      {" 0 ,255", Path{{0, 255}}},
      {"\t7\u00a0", Path{{7}}},  // Unicode white space is trimmed too
      {",,,", std::nullopt},
      {"", std::nullopt},
      {"256,-1,++1, ", std::nullopt},
      {"1 2", std::nullopt},
  };
  for (const auto& [raw, path] : cases) EXPECT_EQ(parse_topology_path(raw), path) << '"' << raw << '"';
}

TEST_F(ConfigEnv, TopologyPathOfCommasGivesNoPathAndNoWarning) {
  set("CORVELIN_TOPOLOGY_PATH", ",,,");
  // A topology with no usable piece yields nullopt without the warning a malformed number gets.
  EXPECT_EQ(Config::from_env().topology_path, std::nullopt);
  EXPECT_TRUE(logs.lines().empty());
}

TEST_F(ConfigEnv, OwnedNetworksKeepEveryTrimmedPiece) {
  using List = std::vector<std::string>;
  // Unset gives an empty list. A set but empty value gives one empty entry, because every
  // comma-separated piece is trimmed and kept even when empty.
  EXPECT_EQ(load_owned_networks().owned_networks, List{});
  const std::pair<const char*, List> cases[] = {
      {"", List{""}},
      {"10.0.0.0/8, 192.168.0.0/16", List{"10.0.0.0/8", "192.168.0.0/16"}},
      {"a,", List{"a", ""}},
      {" , x ", List{"", "x"}},
  };
  for (const auto& [raw, owned] : cases) {
    set("CORVELIN_OWNED_NETWORKS", raw);
    const NetworkBoundary b = load_owned_networks();
    EXPECT_EQ(b.owned_networks, owned) << '"' << raw << '"';
    EXPECT_TRUE(b.managed_systems.empty());
    EXPECT_TRUE(b.excluded.empty());
  }
}

// The id is 32 lowercase hex digits in two 64-bit halves, and the process id is part of the hashed
// input.
TEST(InstanceIdTest, KeyedZeroSipHashOfTimeAndPid) {
  // Vectors from an independent SipHash-1-3 with keys 0 and 0.
  EXPECT_EQ(make_instance_id(WallTime{1'700'000'000, 123'456'789}, 4242), "af92e4bbeceed94bb1998a81502d2471");
  // The second half hashes one nanosecond later: it is the next id's first half.
  EXPECT_EQ(make_instance_id(WallTime{1'700'000'000, 123'456'790}, 4242), "b1998a81502d24713576f4f2a6c9481b");
  // The nanosecond count needs more than 64 bits.
  EXPECT_EQ(make_instance_id(WallTime{std::numeric_limits<std::int64_t>::max(), 999'999'999}, 0xffffffffu),
            "0d27df7286c4fcfe53d867d67c1c4914");
  // A clock before the epoch counts as the epoch itself.
  EXPECT_EQ(make_instance_id(WallTime{-5, 10}, 4242), "1c72ec0b2747dacc27b11af9195021e7");
  EXPECT_EQ(make_instance_id(WallTime{0, 0}, 4242), "1c72ec0b2747dacc27b11af9195021e7");
  // A pid differing by one changes the id at the same instant.
  EXPECT_NE(make_instance_id(WallTime{0, 0}, 4243), make_instance_id(WallTime{0, 0}, 4242));
}

TEST(ConfigSnapshotTest, CaptureOfTheDefaults) {
  const ConfigSnapshot s = ConfigSnapshot::capture(Config{});
  // Default Config renders all four feature flags true, in a fixed key order, as a JSON object.
  EXPECT_EQ(s.features, R"({"reconnaissance":true,"threat_detection":true,"auto_defense":true,"observability":true})");
  EXPECT_EQ(s.thresholds, "sigma=2.50;dos=0.90;genetic=0.95");
  EXPECT_EQ(s.lineage_id, std::nullopt);
  EXPECT_FALSE(s.topology_configured);

  Config c;
  c.auto_defense = false;
  c.lineage_id = "fam";
  // An empty but present path still counts as configured. Only nullopt reads as not configured.
  c.topology_path = std::vector<std::uint8_t>{};
  const ConfigSnapshot t = ConfigSnapshot::capture(c);
  EXPECT_EQ(t.features, R"({"reconnaissance":true,"threat_detection":true,"auto_defense":false,"observability":true})");
  EXPECT_EQ(t.lineage_id, "fam");
  EXPECT_TRUE(t.topology_configured);
}

TEST(ConfigSnapshotTest, ThresholdsUseTwoDecimalsOfTheExactValue) {
  DetectionSettings d;
  d.sigma_threshold = 0.125;   // a tie: to even
  d.dos_load_threshold = 2.675;  // just below 2.675 in binary
  d.genetic_confidence = std::numeric_limits<double>::quiet_NaN();
  // Each threshold is written as name=value, joined by semicolons, and NaN prints as the word NaN.
  EXPECT_EQ(thresholds_text(d), "sigma=0.12;dos=2.67;genetic=NaN");
}

TEST(ConfigSnapshotTest, DiffListsEachDifferenceInFieldOrder) {
  const ConfigSnapshot base = ConfigSnapshot::capture(Config{});
  // Identical snapshots produce no differences.
  EXPECT_TRUE(ConfigSnapshot::diff(base, base).empty());

  ConfigSnapshot with_lineage = base;
  with_lineage.lineage_id = "a";
  auto d = ConfigSnapshot::diff(base, with_lineage);
  ASSERT_EQ(d.size(), 1u);
  EXPECT_EQ(d[0].component, "lineage_id");
  EXPECT_EQ(d[0].expected, "None");
  // An absent lineage renders as None and a present one as Some with the string quoted.
  EXPECT_EQ(d[0].observed, "Some(\"a\")");

  // The aggregate order is features, thresholds, lineage_id, topology_configured, yet diff reports
  // thresholds last, as the checks below show.
  ConfigSnapshot other{"{}", "sigma=1.00;dos=0.90;genetic=0.95", "q\"\n", true};
  d = ConfigSnapshot::diff(with_lineage, other);
  ASSERT_EQ(d.size(), 4u);
  EXPECT_EQ(d[0].component, "features");
  EXPECT_EQ(d[0].expected, base.features);
  EXPECT_EQ(d[0].observed, "{}");
  EXPECT_EQ(d[1].component, "lineage_id");
  EXPECT_EQ(d[1].expected, "Some(\"a\")");
  // Quotes and newlines inside the id are escaped in the rendered value.
  EXPECT_EQ(d[1].observed, "Some(\"q\\\"\\n\")");
  EXPECT_EQ(d[2].component, "topology_configured");
  EXPECT_EQ(d[2].expected, "false");
  EXPECT_EQ(d[2].observed, "true");
  EXPECT_EQ(d[3].component, "thresholds");
  EXPECT_EQ(d[3].expected, "sigma=2.50;dos=0.90;genetic=0.95");
  EXPECT_EQ(d[3].observed, "sigma=1.00;dos=0.90;genetic=0.95");
}

}  // namespace
}  // namespace corvelin::core

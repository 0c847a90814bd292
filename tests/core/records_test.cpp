/*
 * Checks the record types' text and JSON forms, then the readers that turn JSON back into
 * observations, times, severities, threat kinds and whole threats. One table of threat kinds
 * drives the debug, writing and round-trip tests, so a new kind added there is checked by all
 * three. Reader inputs go through parse, which fails the test on malformed text, and each refusal
 * is compared by its exact message. The expected JSON strings show object keys in sorted order and
 * non-finite floats written as null.
 */
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "common/json_read.hpp"
#include "common/json_write.hpp"
#include "core/json_fields.hpp"
#include "core/records.hpp"

namespace corvelin::core {
namespace {

// Used to show that non-finite floats are written as null in JSON but keep a NaN or inf spelling
// in debug text.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Strict parse that records a test failure naming the text if it does not parse, then returns a
// default Json so the caller still has a value to pass on.
Json parse(std::string_view text) {
  auto v = json::parse_strict(text);
  EXPECT_TRUE(v) << text;
  return v ? Json(**v) : Json();
}

// Folds a reader result into one string, so success and failure compare in a single EXPECT_EQ; an
// unexpected success shows up as "<ok>" against the expected message.
template <class T>
std::string error_of(const std::expected<T, JsonError>& r) {
  return r ? std::string("<ok>") : r.error().message;
}

// Same folding for writers that can fail: compact JSON on success, or the message with an "error:
// " prefix.
std::string compact_or_error(const std::expected<Json, JsonError>& r) {
  return r ? json::to_compact(*r) : "error: " + r.error().message;
}

// A valid object-form time (10 s, 0 ns), used where an observation needs a timestamp that is not
// itself under test.
constexpr std::string_view kTime = R"({"secs_since_epoch":10,"nanos_since_epoch":0})";

// One of each threat kind, with the text of its type's JSON and debug forms.
struct KindCase {
  // The kind under test; its fields are set to reach the edge cases the JSON and debug forms must
  // handle.
  ThreatType type;
  // Expected compact JSON, with member keys in sorted order (lineage before peer_id).
  std::string_view json;
  // Expected debug text, with fields in declaration order (peer_id before lineage), unlike the
  // sorted JSON.
  std::string_view debug;
};

// The cases cover a quote and a newline escaped inside strings, lineage as None and Some, NaN and
// -inf written as null, whole numbers shown as 3.0 or 50.0, 1e16 kept as 1e16, 0.00001 in JSON
// against 1e-5 in debug text, and empty and 255-valued byte lists.
const std::vector<KindCase>& kind_cases() {
  using namespace threat_types;
  // Static, so the table is built once and the reference handed out stays valid for every test
  // that loops over it.
  static const std::vector<KindCase> cases{
      {UnknownLineage{"p\"1", std::nullopt}, R"({"UnknownLineage":{"lineage":null,"peer_id":"p\"1"}})",
       R"(UnknownLineage { peer_id: "p\"1", lineage: None })"},
      {UnknownLineage{"p", "fam"}, R"({"UnknownLineage":{"lineage":"fam","peer_id":"p"}})",
       R"(UnknownLineage { peer_id: "p", lineage: Some("fam") })"},
      {BehaviorAnomaly{3, "b"}, R"({"BehaviorAnomaly":{"behavior":"b","deviation":3.0}})",
       R"(BehaviorAnomaly { deviation: 3.0, behavior: "b" })"},
      {IntrusionAttempt{"scan", "s\n"}, R"({"IntrusionAttempt":{"attack_type":"scan","signature":"s\n"}})",
       R"(IntrusionAttempt { attack_type: "scan", signature: "s\n" })"},
      {DenialOfService{"cpu", kNaN}, R"({"DenialOfService":{"current_level":null,"resource":"cpu"}})",
       R"(DenialOfService { resource: "cpu", current_level: NaN })"},
      {TopologyViolation{{1, 2}, {}, {255}},
       R"({"TopologyViolation":{"actual_path":[],"bypassed_layers":[255],"expected_path":[1,2]}})",
       R"(TopologyViolation { expected_path: [1, 2], actual_path: [], bypassed_layers: [255] })"},
      {ConfigurationDrift{"lineage_id", "None", "Some(\"a\")"},
       R"j({"ConfigurationDrift":{"component":"lineage_id","expected":"None","observed":"Some(\"a\")"}})j",
       R"j(ConfigurationDrift { component: "lineage_id", expected: "None", observed: "Some(\"a\")" })j"},
      {ProcessSpawnAnomaly{75.5, 50}, R"({"ProcessSpawnAnomaly":{"rate":75.5,"threshold":50.0}})",
       R"(ProcessSpawnAnomaly { rate: 75.5, threshold: 50.0 })"},
      {HttpAnomaly{"rate", 1e16, "10.0.0.9"},
       R"({"HttpAnomaly":{"deviation":1e16,"dimension":"rate","source_ip":"10.0.0.9"}})",
       R"(HttpAnomaly { dimension: "rate", deviation: 1e16, source_ip: "10.0.0.9" })"},
      {ConnectivityAnomaly{3, 4, 0.00001, -kInf},
       R"({"ConnectivityAnomaly":{"failure_rate":0.00001,"failures":3,"successes":4,"threshold":null}})",
       R"(ConnectivityAnomaly { failures: 3, successes: 4, failure_rate: 1e-5, threshold: -inf })"},
  };
  return cases;
}

// Every member except the kind is fixed. Confidence 0.875 is exactly representable, so text
// written, read and written again compares equal.
Threat sample_threat(ThreatType type) {
  return Threat{"BEH-1", std::move(type), ThreatSeverity::High, "10.0.0.5", "self",
                WallTime{1'700'000'000, 5}, "desc", 0.875};
}

// --- Text forms -------------------------------------------------------------

TEST(RecordTextTest, NamesOfTheEnumerations) {
  EXPECT_EQ(fmt_threat_severity(ThreatSeverity::Low), "Low");
  EXPECT_EQ(fmt_threat_severity(ThreatSeverity::Medium), "Medium");
  EXPECT_EQ(fmt_threat_severity(ThreatSeverity::High), "High");
  EXPECT_EQ(fmt_threat_severity(ThreatSeverity::Critical), "Critical");
  EXPECT_EQ(fmt_defense_action(DefenseAction::Quarantine), "Quarantine");
  EXPECT_EQ(fmt_defense_action(DefenseAction::QuarantineAndAlert), "QuarantineAndAlert");
  EXPECT_EQ(fmt_defense_action(DefenseAction::MonitorAndAlert), "MonitorAndAlert");
  EXPECT_EQ(fmt_defense_action(DefenseAction::Block), "Block");
  // Verdict names are lower case, unlike the other enumerations; the same spelling appears as
  // "verdict":"warn" from json_field_verdict below.
  EXPECT_EQ(screening_verdict_name(ScreeningVerdict::Allow), "allow");
  EXPECT_EQ(screening_verdict_name(ScreeningVerdict::Warn), "warn");
  EXPECT_EQ(screening_verdict_name(ScreeningVerdict::Block), "block");
  // A default-constructed kind is enough here, because only the alternative matters for the name.
  EXPECT_EQ(threat_type_name(threat_types::ConnectivityAnomaly{}), "ConnectivityAnomaly");
}

TEST(RecordTextTest, DebugFormOfEveryThreatKind) {
  // Each case's debug text must match its table entry exactly, including escapes and float
  // spelling.
  for (const auto& tc : kind_cases()) EXPECT_EQ(debug_threat_type(tc.type), tc.debug);
}

// --- JSON forms -------------------------------------------------------------

TEST(RecordJsonTest, TypeOfEveryThreatKind) {
  // Each kind is written on its own, without a surrounding threat, and compared as compact text.
  for (const auto& tc : kind_cases()) EXPECT_EQ(json::to_compact(threat_type_to_json(tc.type)), tc.json);
}

TEST(RecordJsonTest, ThreatMembersComeOutSorted) {
  // The members come out alphabetically, confidence first and threat_type last, and detected_at's
  // own keys are sorted too, nanos before secs.
  EXPECT_EQ(compact_or_error(threats_to_json({sample_threat(threat_types::BehaviorAnomaly{4.25, "b"})})),
            R"([{"confidence":0.875,"description":"desc",)"
            R"("detected_at":{"nanos_since_epoch":5,"secs_since_epoch":1700000000},"id":"BEH-1",)"
            R"("severity":"High","source":"10.0.0.5","target":"self",)"
            R"("threat_type":{"BehaviorAnomaly":{"behavior":"b","deviation":4.25}}}])");
  Threat t = sample_threat(threat_types::ProcessSpawnAnomaly{1, 2});
  // A NaN confidence does not make the write fail; the member becomes null, while the time stays
  // valid so threat_to_json succeeds and can be dereferenced.
  t.confidence = kNaN;
  EXPECT_EQ(json::to_compact((*threat_to_json(t))["confidence"]), "null");
  // An empty list writes as [] rather than failing.
  EXPECT_EQ(compact_or_error(threats_to_json({})), "[]");
}

TEST(RecordJsonTest, TimeBeforeTheEpochFailsTheWholeList) {
  Threat late = sample_threat(threat_types::BehaviorAnomaly{});
  Threat early = late;
  // {-1, 999'999'999} is one nanosecond before the epoch. It is still refused, and the list fails
  // as a whole even though its first threat is valid.
  early.detected_at = WallTime{-1, 999'999'999};
  EXPECT_EQ(compact_or_error(threats_to_json({late, early})), "error: SystemTime must be later than UNIX_EPOCH");
  // Exactly the epoch is accepted, so only times strictly before it are refused.
  EXPECT_EQ(compact_or_error(time_to_json(WallTime{0, 0})), R"({"nanos_since_epoch":0,"secs_since_epoch":0})");
}

TEST(RecordJsonTest, Deviations) {
  EXPECT_EQ(json::to_compact(deviations_to_json({})), "[]");
  // Each tuple is {deviation, behavior, confidence}: the infinite confidence of the first and the
  // NaN deviation of the second both become null.
  EXPECT_EQ(json::to_compact(deviations_to_json({{3.5, "Unusual x", kInf}, {kNaN, "y", 0.5}})),
            R"([{"behavior":"Unusual x","confidence":null,"deviation":3.5},)"
            R"({"behavior":"y","confidence":0.5,"deviation":null}])");
}

TEST(RecordJsonTest, EveryThreatKindReadsBackAsWritten) {
  for (const auto& tc : kind_cases()) {
    // Round trip: write, print compactly, parse, read back, then write again.
    const auto written = threat_to_json(sample_threat(tc.type));
    ASSERT_TRUE(written);
    const auto read = threat_from_json(parse(json::to_compact(*written)));
    // The non-finite cases are picked out by their debug text, which spells NaN or inf; in this
    // table that is DenialOfService and ConnectivityAnomaly.
    if (tc.debug.find("NaN") != std::string_view::npos || tc.debug.find("inf") != std::string_view::npos) {
      // A float that is not finite is written as null, which no f64 member takes.
      EXPECT_EQ(error_of(read), "invalid type: null, expected f64") << tc.debug;
      continue;
    }
    ASSERT_TRUE(read) << tc.debug << ": " << read.error().message;
    // Comparing the rewritten text, rather than the structs, also checks that float spelling and
    // key order survive the trip.
    EXPECT_EQ(compact_or_error(threat_to_json(*read)), json::to_compact(*written));
  }
}

// --- Field writers ----------------------------------------------------------

TEST(JsonFieldTest, WritersAndTheirForms) {
  Json obj = Json::object();
  json_field_string(obj, "s", "old");
  json_field_string(obj, "s", "new");  // replaces
  json_field_opt_string(obj, "none", std::nullopt);
  json_field_opt_string(obj, "some", std::string("v"));
  // The u64 maximum must print exactly as 18446744073709551615, so it is not passed through a
  // double.
  json_field_u64(obj, "u64", std::numeric_limits<std::uint64_t>::max());
  json_field_u32(obj, "u32", 7);
  json_field_f64(obj, "f", 0.1);
  json_field_f64(obj, "nan", kNaN);
  // Negative infinity becomes null just like NaN.
  json_field_f64(obj, "inf", -kInf);
  json_field_string_list(obj, "list", {"a", "b"});
  // A Duration {3, 4} writes as secs 3 and nanos 4.
  json_field_duration(obj, "dur", Duration{3, 4});
  // An absent baseline writes null; a present one with a NaN std_dev keeps its mean and nulls only
  // std_dev.
  json_field_baseline(obj, "b0", std::nullopt);
  json_field_baseline(obj, "b1", BaselineStats{1.5, kNaN});
  // These two writers take no key: they always write "anomalies" and "verdict".
  json_field_anomalies(obj, {});
  json_field_verdict(obj, ScreeningVerdict::Warn);
  // The time writers return a result because a time before the epoch can fail; nullopt writes null
  // and cannot fail.
  ASSERT_TRUE(json_field_opt_time(obj, "t0", std::nullopt));
  ASSERT_TRUE(json_field_opt_time(obj, "t1", WallTime{1, 2}));
  // The object prints with sorted keys whatever order the writers ran in.
  EXPECT_EQ(json::to_compact(obj),
            R"({"anomalies":[],"b0":null,"b1":{"mean":1.5,"std_dev":null},"dur":{"nanos":4,"secs":3},)"
            R"("f":0.1,"inf":null,"list":["a","b"],"nan":null,"none":null,"s":"new","some":"v",)"
            R"("t0":null,"t1":{"nanos_since_epoch":2,"secs_since_epoch":1},"u32":7,)"
            R"("u64":18446744073709551615,"verdict":"warn"})");
}

TEST(JsonFieldTest, TimeBeforeTheEpochLeavesTheObjectAlone) {
  Json obj = Json::object();
  // A failed time write adds no key, for both the plain and the optional writer, so the object
  // stays empty.
  const auto r = json_field_time(obj, "t", WallTime{-10, 0});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "SystemTime must be later than UNIX_EPOCH");
  EXPECT_FALSE(json_field_opt_time(obj, "t", WallTime{-1, 0}));
  EXPECT_EQ(json::to_compact(obj), "{}");
  // Unlike the writers, duration_since_epoch does not fail: a time before the epoch clamps to {0,
  // 0}.
  EXPECT_EQ(duration_since_epoch(WallTime{-10, 5}), (Duration{0, 0}));
  EXPECT_EQ(duration_since_epoch(WallTime{10, 5}), (Duration{10, 5}));
}

// --- Readers ----------------------------------------------------------------

TEST(ObservationReaderTest, AcceptedForms) {
  // The object form accepts an integer for the f64 connection_rate, the u64 maximum, ports at both
  // ends of u16, a timestamp in array form, and an unknown "extra" member, which is ignored. The
  // http limits are the u32 maximum for path_diversity and 255 for the u8 method_diversity.
  const auto obj = observation_from_json(parse(
      R"({"connection_rate":3,"traffic_volume":18446744073709551615,"ports_accessed":[0,65535],)"
      R"("timestamp":[10,5],"extra":{"x":1},"http":{"request_rate":1,"error_rate_4xx":0.5,)"
      R"("error_rate_5xx":0,"path_diversity":4294967295,"avg_payload_bytes":9,"method_diversity":255}})"));
  ASSERT_TRUE(obj) << obj.error().message;
  EXPECT_EQ(obj->connection_rate, 3.0);
  EXPECT_EQ(obj->traffic_volume, std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(obj->ports_accessed, (std::vector<std::uint16_t>{0, 65535}));
  EXPECT_EQ(obj->timestamp, (WallTime{10, 5}));
  ASSERT_TRUE(obj->http);
  EXPECT_EQ(obj->http->error_rate_4xx, 0.5);
  EXPECT_EQ(obj->http->path_diversity, 4294967295u);
  EXPECT_EQ(obj->http->avg_payload_bytes, 9u);
  EXPECT_EQ(obj->http->method_diversity, 255);

  // A missing http member and an explicit null both give an observation without http.
  for (std::string_view http : {"", R"(,"http":null)"}) {
    const auto plain = observation_from_json(parse(
        std::string(R"({"connection_rate":1.5,"traffic_volume":0,"ports_accessed":[],"timestamp":)") +
        std::string(kTime) + std::string(http) + "}"));
    ASSERT_TRUE(plain) << plain.error().message;
    EXPECT_FALSE(plain->http);
  }

  // The array form is positional: connection_rate, traffic_volume, ports_accessed, timestamp,
  // http. Here http is itself an array of six, and its last element, 6, is method_diversity.
  const auto arr = observation_from_json(parse(R"([2.5,7,[22],[1,2],[1,2,3,4,5,6]])"));
  ASSERT_TRUE(arr) << arr.error().message;
  EXPECT_EQ(arr->connection_rate, 2.5);
  EXPECT_EQ(arr->ports_accessed, (std::vector<std::uint16_t>{22}));
  ASSERT_TRUE(arr->http);
  EXPECT_EQ(arr->http->method_diversity, 6);
}

TEST(ObservationReaderTest, Refusals) {
  const std::string ts = std::string(",\"timestamp\":") + std::string(kTime);
  // Each input is paired with its exact message. The cases cover missing members, the ranges of
  // u16, u8, u32 and u64, a float where an integer is expected, wrong shapes, and arrays that are
  // too short or one element too long. The http array's order is visible from the widths:
  // 4294967296 fails u32 at path_diversity and -1 fails u64 at avg_payload_bytes.
  const std::pair<std::string, std::string_view> cases[] = {
      {R"({"traffic_volume":1,"ports_accessed":[])" + ts + "}", "missing field `connection_rate`"},
      {R"({"connection_rate":1,"traffic_volume":1,"ports_accessed":[]})", "missing field `timestamp`"},
      // A bad member is reported before a missing one.
      {R"({"connection_rate":"3"})", "invalid type: string \"3\", expected f64"},
      {R"({"connection_rate":1,"traffic_volume":-1,"ports_accessed":[])" + ts + "}",
       "invalid value: integer `-1`, expected u64"},
      {R"({"connection_rate":1,"traffic_volume":1.5,"ports_accessed":[])" + ts + "}",
       "invalid type: floating point `1.5`, expected u64"},
      {R"({"connection_rate":1,"traffic_volume":1,"ports_accessed":[22,70000])" + ts + "}",
       "invalid value: integer `70000`, expected u16"},
      {R"({"connection_rate":1,"traffic_volume":1,"ports_accessed":"22")" + ts + "}",
       "invalid type: string \"22\", expected a sequence"},
      {R"({"connection_rate":1,"traffic_volume":1,"ports_accessed":[],"timestamp":5})",
       "invalid type: integer `5`, expected struct SystemTime"},
      {R"({"connection_rate":1,"traffic_volume":1,"ports_accessed":[],"http":5)" + ts + "}",
       "invalid type: integer `5`, expected struct HttpObservation"},
      {R"({"connection_rate":1,"traffic_volume":1,"ports_accessed":[],"http":{})" + ts + "}",
       "missing field `request_rate`"},
      {R"([1,1,[],[1,2],[1,1,1,1,1,256]])", "invalid value: integer `256`, expected u8"},
      {R"([1,1,[],[1,2],[1,1,1,4294967296,1,1]])", "invalid value: integer `4294967296`, expected u32"},
      {R"([1,1,[],[1,2],[1,1,1,1,-1,1]])", "invalid value: integer `-1`, expected u64"},
      {R"([1,1,[],[1,2],[1,1,1,1,1]])", "invalid length 5, expected struct HttpObservation with 6 elements"},
      {R"([1,1,[],[1,2]])", "invalid length 4, expected struct Observation with 5 elements"},
      {R"([])", "invalid length 0, expected struct Observation with 5 elements"},
      {R"([1,1,[],[1,2],null,0])", "invalid length 6, expected fewer elements in array"},
      {R"("x")", "invalid type: string \"x\", expected struct Observation"},
      {R"(null)", "invalid type: null, expected struct Observation"},
      {R"(true)", "invalid type: boolean `true`, expected struct Observation"},
  };
  for (const auto& [input, message] : cases) {
    EXPECT_EQ(error_of(observation_from_json(parse(input))), message) << input;
  }
  // The http reader called directly names its own struct in the type error.
  EXPECT_EQ(error_of(http_observation_from_json(parse("1.5"))),
            "invalid type: floating point `1.5`, expected struct HttpObservation");
}

TEST(TimeReaderTest, ObjectAndArrayForms) {
  struct Case {
    std::string_view input;
    // When time is nullopt the case expects a refusal, and message holds its exact text.
    std::optional<WallTime> time;
    std::string_view message;
  };
  // Nanoseconds of a second or more carry into seconds. 10 s plus 1'500'000'000 ns reads as 11 s
  // 500'000'000 ns, and [10, 4294967295] reads as 14 s 294'967'295 ns. Unlike observations, an
  // unknown member is refused. Seconds above the i64 maximum, or a carry that takes them past it,
  // overflow the clock; a carry past the u64 maximum overflows the epoch offset first.
  const Case cases[] = {
      {R"({"secs_since_epoch":10,"nanos_since_epoch":1500000000})", WallTime{11, 500'000'000}, ""},
      {R"([10,4294967295])", WallTime{14, 294'967'295}, ""},
      {R"({"secs_since_epoch":9223372036854775807,"nanos_since_epoch":999999999})",
       WallTime{std::numeric_limits<std::int64_t>::max(), 999'999'999}, ""},
      {R"({"secs_since_epoch":1})", std::nullopt, "missing field `nanos_since_epoch`"},
      {R"({"nanos_since_epoch":1})", std::nullopt, "missing field `secs_since_epoch`"},
      {R"({"secs_since_epoch":1,"nanos_since_epoch":0,"x":1})", std::nullopt,
       "unknown field `x`, expected `secs_since_epoch` or `nanos_since_epoch`"},
      {R"({"secs_since_epoch":-1,"nanos_since_epoch":0})", std::nullopt, "invalid value: integer `-1`, expected u64"},
      {R"({"secs_since_epoch":1,"nanos_since_epoch":4294967296})", std::nullopt,
       "invalid value: integer `4294967296`, expected u32"},
      {R"([])", std::nullopt, "invalid length 0, expected struct SystemTime"},
      {R"([1])", std::nullopt, "invalid length 1, expected struct SystemTime"},
      {R"([1,2,3])", std::nullopt, "invalid length 3, expected fewer elements in array"},
      {R"("x")", std::nullopt, "invalid type: string \"x\", expected struct SystemTime"},
      {R"({"secs_since_epoch":18446744073709551615,"nanos_since_epoch":1000000000})", std::nullopt,
       "overflow deserializing SystemTime epoch offset"},
      {R"({"secs_since_epoch":9223372036854775808,"nanos_since_epoch":0})", std::nullopt,
       "overflow deserializing SystemTime"},
      {R"({"secs_since_epoch":9223372036854775807,"nanos_since_epoch":1000000000})", std::nullopt,
       "overflow deserializing SystemTime"},
      // The offset is checked before the array's length, the clock after it.
      {R"([18446744073709551615,1000000000,0])", std::nullopt, "overflow deserializing SystemTime epoch offset"},
      {R"([9223372036854775808,0,0])", std::nullopt, "invalid length 3, expected fewer elements in array"},
  };
  for (const auto& tc : cases) {
    const auto r = time_from_json(parse(tc.input));
    if (tc.time) {
      ASSERT_TRUE(r) << tc.input << ": " << r.error().message;
      EXPECT_EQ(*r, *tc.time) << tc.input;
    } else {
      EXPECT_EQ(error_of(r), tc.message) << tc.input;
    }
  }
}

TEST(SeverityReaderTest, NamesAndUnitVariantObjects) {
  // Names are case-sensitive. Besides a bare string, a single-key map whose value is null is
  // accepted as the same unit variant.
  EXPECT_EQ(threat_severity_from_str("Critical"), ThreatSeverity::Critical);
  EXPECT_EQ(threat_severity_from_json(parse(R"("Low")")), ThreatSeverity::Low);
  EXPECT_EQ(threat_severity_from_json(parse(R"({"Medium":null})")), ThreatSeverity::Medium);
  const std::pair<std::string_view, std::string_view> cases[] = {
      {R"("critical")", "unknown variant `critical`, expected one of `Low`, `Medium`, `High`, `Critical`"},
      {R"({"low":null})", "unknown variant `low`, expected one of `Low`, `Medium`, `High`, `Critical`"},
      {R"(3)", "invalid type: integer `3`, expected string or map"},
      {R"([])", "invalid type: sequence, expected string or map"},
      {R"({})", "invalid value: map, expected map with a single key"},
      {R"({"Low":null,"High":null})", "invalid value: map, expected map with a single key"},
      {R"({"High":1})", "invalid type: integer `1`, expected unit"},
  };
  for (const auto& [input, message] : cases) {
    EXPECT_EQ(error_of(threat_severity_from_json(parse(input))), message) << input;
  }
  // The empty string is refused like any unknown name, and the message quotes it as ``.
  EXPECT_EQ(error_of(threat_severity_from_str("")),
            "unknown variant ``, expected one of `Low`, `Medium`, `High`, `Critical`");
}

TEST(ThreatTypeReaderTest, Refusals) {
  // A bare string naming a struct variant is refused as a unit variant. An unknown name, in either
  // form, lists all nine kinds. The variant's content must be a map; an array, null or string is
  // refused even though observations and threats accept arrays.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {R"("HttpAnomaly")", "invalid type: unit variant, expected struct variant"},
      {R"("Nope")",
       "unknown variant `Nope`, expected one of `UnknownLineage`, `BehaviorAnomaly`, `IntrusionAttempt`, "
       "`DenialOfService`, `TopologyViolation`, `ConfigurationDrift`, `ProcessSpawnAnomaly`, `HttpAnomaly`, "
       "`ConnectivityAnomaly`"},
      {R"({"Nope":{}})",
       "unknown variant `Nope`, expected one of `UnknownLineage`, `BehaviorAnomaly`, `IntrusionAttempt`, "
       "`DenialOfService`, `TopologyViolation`, `ConfigurationDrift`, `ProcessSpawnAnomaly`, `HttpAnomaly`, "
       "`ConnectivityAnomaly`"},
      {R"(5)", "invalid type: integer `5`, expected string or map"},
      {R"({})", "invalid value: map, expected map with a single key"},
      {R"({"HttpAnomaly":{},"BehaviorAnomaly":{}})", "invalid value: map, expected map with a single key"},
      {R"({"HttpAnomaly":{"dimension":"d","deviation":1}})", "missing field `source_ip`"},
      {R"({"HttpAnomaly":["d",1,"ip"]})", "invalid type: sequence, expected struct variant"},
      {R"({"HttpAnomaly":null})", "invalid type: null, expected struct variant"},
      {R"({"HttpAnomaly":"x"})", "invalid type: string \"x\", expected struct variant"},
      {R"({"BehaviorAnomaly":{"deviation":"1","behavior":"b"}})", "invalid type: string \"1\", expected f64"},
      {R"({"UnknownLineage":{"peer_id":1}})", "invalid type: integer `1`, expected a string"},
      {R"({"UnknownLineage":{"lineage":"x"}})", "missing field `peer_id`"},
      {R"({"TopologyViolation":{"expected_path":[256],"actual_path":[],"bypassed_layers":[]}})",
       "invalid value: integer `256`, expected u8"},
      {R"({"TopologyViolation":{"expected_path":[],"actual_path":{},"bypassed_layers":[]}})",
       "invalid type: map, expected a sequence"},
      {R"({"ConnectivityAnomaly":{"failures":-1,"successes":0,"failure_rate":0,"threshold":0}})",
       "invalid value: integer `-1`, expected u32"},
  };
  for (const auto& [input, message] : cases) {
    EXPECT_EQ(error_of(threat_type_from_json(parse(input))), message) << input;
  }
}

// A lineage that is missing or null reads as nullopt, and unknown members such as "x" are ignored.
TEST(ThreatTypeReaderTest, OptionalLineageAndIgnoredMembers) {
  for (std::string_view input : {R"({"UnknownLineage":{"peer_id":"p"}})",
                                 R"({"UnknownLineage":{"peer_id":"p","lineage":null,"x":[]}})"}) {
    const auto r = threat_type_from_json(parse(input));
    ASSERT_TRUE(r) << r.error().message;
    // The alternative is checked before std::get, so a wrong kind stops the test with a message
    // instead of throwing.
    ASSERT_EQ(r->index(), 0u);
    EXPECT_EQ(std::get<threat_types::UnknownLineage>(*r).lineage, std::nullopt);
  }
  // An extra member is ignored here too, and the integer 2 is accepted for the f64 deviation.
  const auto r = threat_type_from_json(parse(R"({"BehaviorAnomaly":{"deviation":2,"behavior":"b","extra":1}})"));
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(std::get<threat_types::BehaviorAnomaly>(*r).deviation, 2.0);
}

TEST(ThreatReaderTest, FormsAndRefusals) {
  // Every threat member except confidence, so each case below can add it, leave it out or add
  // something else.
  const std::string members =
      R"("id":"T-1","threat_type":{"ProcessSpawnAnomaly":{"rate":75.5,"threshold":50}},"severity":"Critical",)"
      R"("source":"s","target":"t","detected_at":[1,2],"description":"d")";
  // The object form takes an integer confidence, a time in array form and an unknown "other"
  // member.
  const auto obj = threat_from_json(parse("{" + members + R"(,"confidence":1,"other":0})"));
  ASSERT_TRUE(obj) << obj.error().message;
  EXPECT_EQ(obj->id, "T-1");
  EXPECT_EQ(obj->severity, ThreatSeverity::Critical);
  EXPECT_EQ(debug_threat_type(obj->threat_type), "ProcessSpawnAnomaly { rate: 75.5, threshold: 50.0 }");
  EXPECT_EQ(obj->detected_at, (WallTime{1, 2}));
  EXPECT_EQ(obj->confidence, 1.0);

  // The array form takes eight elements in order: id, threat_type, severity, source, target,
  // detected_at, description, confidence. Here severity uses the single-key map form and the time
  // uses the object form.
  const auto arr =
      threat_from_json(parse(R"(["T-2",{"BehaviorAnomaly":{"deviation":1,"behavior":"b"}},{"Low":null},)"
                             R"("s","t",{"secs_since_epoch":3,"nanos_since_epoch":4},"d",0.5])"));
  ASSERT_TRUE(arr) << arr.error().message;
  EXPECT_EQ(arr->id, "T-2");
  EXPECT_EQ(arr->severity, ThreatSeverity::Low);
  EXPECT_EQ(arr->detected_at, (WallTime{3, 4}));

  // A bad member is reported before any missing member, which is why one-member objects such as
  // {"id":5} give type errors. Seven elements in the array form give a length error.
  const std::pair<std::string, std::string_view> cases[] = {
      {"{" + members + "}", "missing field `confidence`"},
      {R"({"id":5})", "invalid type: integer `5`, expected a string"},
      {R"({"severity":"critical"})", "unknown variant `critical`, expected one of `Low`, `Medium`, `High`, `Critical`"},
      {R"({"threat_type":"HttpAnomaly"})", "invalid type: unit variant, expected struct variant"},
      {R"(["T",{"BehaviorAnomaly":{"deviation":1,"behavior":"b"}},"Low","s","t",[1,2],"d"])",
       "invalid length 7, expected struct Threat with 8 elements"},
      {R"("T")", "invalid type: string \"T\", expected struct Threat"},
  };
  for (const auto& [input, message] : cases) EXPECT_EQ(error_of(threat_from_json(parse(input))), message) << input;
}

}  // namespace
}  // namespace corvelin::core

#include "core/records.hpp"

#include <array>
#include <limits>
#include <span>
#include <utility>

#include <fmt/format.h>

#include "common/json_read.hpp"
#include "common/overloaded.hpp"
#include "common/text_forms.hpp"
#include "core/json_fields.hpp"
#include "core/kept_limits.hpp"

namespace corvelin::core {
namespace {

using Status = std::expected<void, JsonError>;
using Repeats = json::RepeatedKeys;

// ---------------------------------------------------------------------------
// Names

constexpr std::array<std::string_view, 4> kSeverityNames{"Low", "Medium", "High", "Critical"};

constexpr std::array<std::string_view, std::variant_size_v<ThreatType>> kThreatTypeNames{
    "UnknownLineage",     "BehaviorAnomaly",     "IntrusionAttempt", "DenialOfService",     "TopologyViolation",
    "ConfigurationDrift", "ProcessSpawnAnomaly", "HttpAnomaly",      "ConnectivityAnomaly",
};

constexpr std::array<std::string_view, 2> kTimeFields{"secs_since_epoch", "nanos_since_epoch"};
constexpr std::uint32_t kNanosPerSec = 1'000'000'000;

// ---------------------------------------------------------------------------
// Member readers: each stores one decoded value or returns the data fault.

template <class T, class U>
Status store(T& dst, std::expected<U, JsonError> got) {
  if (!got) return std::unexpected(std::move(got.error()));
  dst = std::move(*got);
  return {};
}

Status read_string(const Json& v, std::string& dst) {
  auto s = json::as_string(v);
  if (!s) return std::unexpected(std::move(s.error()));
  dst = **s;
  return {};
}

// A text the service may keep: refused past `max_bytes` before it is copied.
Status read_kept_string(const Json& v, std::string_view name, std::size_t max_bytes, std::string& dst) {
  auto s = json::as_string(v);
  if (!s) return std::unexpected(std::move(s.error()));
  if ((*s)->size() > max_bytes) return std::unexpected(json::too_long(name, max_bytes));
  dst = **s;
  return {};
}

Status read_opt_string(const Json& v, std::optional<std::string>& dst) {
  if (v.is_null()) {
    dst.reset();
    return {};
  }
  return read_string(v, dst.emplace());
}

Status read_f64(const Json& v, double& dst) { return store(dst, json::as_f64(v)); }

template <class T, class Element>
Status read_list(const Json& v, std::vector<T>& dst, Element element) {
  if (!v.is_array()) return std::unexpected(json::invalid_type(v, "a sequence"));
  std::vector<T> out;
  out.reserve(v.size());
  for (const auto& item : v) {
    auto got = element(item);
    if (!got) return std::unexpected(std::move(got.error()));
    out.push_back(*got);
  }
  dst = std::move(out);
  return {};
}

Status read_bytes(const Json& v, std::vector<std::uint8_t>& dst) { return read_list(v, dst, json::as_u8); }

// ---------------------------------------------------------------------------
// Records with named members: an object (members matched by name, others
// ignored, absent optional members left empty) or, where allowed, an array of
// the member values in declared order.

// `repeated` holds the keys that the value's read saw twice: a member of the
// record given twice is refused, other keys may repeat.
template <class T>
struct Member {
  std::string_view name;
  Status (*read)(const Json&, T&, const Repeats& repeated);
  bool optional = false;
};

template <class T, std::size_t N>
Status read_members(const Json& obj, const std::array<Member<T>, N>& members, T& out, const Repeats& repeated) {
  std::array<bool, N> seen{};
  for (const auto& [key, value] : obj.items()) {
    for (std::size_t i = 0; i < N; ++i) {
      if (members[i].name != key) continue;
      if (repeated.contains(obj, key)) return std::unexpected(json::duplicate_field(key));
      if (auto r = members[i].read(value, out, repeated); !r) return r;
      seen[i] = true;
      break;
    }
  }
  for (std::size_t i = 0; i < N; ++i) {
    if (!seen[i] && !members[i].optional) return std::unexpected(json::missing_field(members[i].name));
  }
  return {};
}

template <class T, std::size_t N>
Status read_elements(const Json& arr, const std::array<Member<T>, N>& members, std::string_view expected, T& out,
                     const Repeats& repeated) {
  for (std::size_t i = 0; i < N; ++i) {
    if (i >= arr.size()) return std::unexpected(json::invalid_length(i, fmt::format("{} with {} elements", expected, N)));
    if (auto r = members[i].read(arr[i], out, repeated); !r) return r;
  }
  if (arr.size() > N) return std::unexpected(json::invalid_length(arr.size(), "fewer elements in array"));
  return {};
}

// `expected` is the record's expectation text, such as "struct Observation".
template <class T, std::size_t N>
std::expected<T, JsonError> read_record(const Json& v, const std::array<Member<T>, N>& members,
                                        std::string_view expected, const Repeats& repeated) {
  T out{};
  Status r;
  if (v.is_object()) {
    r = read_members(v, members, out, repeated);
  } else if (v.is_array()) {
    r = read_elements(v, members, expected, out, repeated);
  } else {
    return std::unexpected(json::invalid_type(v, expected));
  }
  if (!r) return std::unexpected(std::move(r.error()));
  return out;
}

// ---------------------------------------------------------------------------
// Member tables

const std::array<Member<HttpObservation>, 6> kHttpMembers{{
    {"request_rate", [](const Json& v, HttpObservation& o, const Repeats&) { return read_f64(v, o.request_rate); }},
    {"error_rate_4xx", [](const Json& v, HttpObservation& o, const Repeats&) { return read_f64(v, o.error_rate_4xx); }},
    {"error_rate_5xx", [](const Json& v, HttpObservation& o, const Repeats&) { return read_f64(v, o.error_rate_5xx); }},
    {"path_diversity", [](const Json& v, HttpObservation& o, const Repeats&) { return store(o.path_diversity, json::as_u32(v)); }},
    {"avg_payload_bytes",
     [](const Json& v, HttpObservation& o, const Repeats&) { return store(o.avg_payload_bytes, json::as_u64(v)); }},
    {"method_diversity", [](const Json& v, HttpObservation& o, const Repeats&) { return store(o.method_diversity, json::as_u8(v)); }},
}};

Status read_opt_http(const Json& v, std::optional<HttpObservation>& dst, const Repeats& repeated) {
  if (v.is_null()) {
    dst.reset();
    return {};
  }
  return store(dst, http_observation_from_json(v, repeated));
}

const std::array<Member<Observation>, 5> kObservationMembers{{
    {"connection_rate", [](const Json& v, Observation& o, const Repeats&) { return read_f64(v, o.connection_rate); }},
    {"traffic_volume", [](const Json& v, Observation& o, const Repeats&) { return store(o.traffic_volume, json::as_u64(v)); }},
    {"ports_accessed",
     [](const Json& v, Observation& o, const Repeats&) -> Status {
       // Counted before anything is read: the window keeps the list.
       if (v.is_array() && v.size() > kMaxPortsAccessed) {
         return std::unexpected(json::too_many("ports_accessed", kMaxPortsAccessed));
       }
       return read_list(v, o.ports_accessed, json::as_u16);
     }},
    {"timestamp",
     [](const Json& v, Observation& o, const Repeats& r) { return store(o.timestamp, time_from_json(v, r)); }},
    {"http", [](const Json& v, Observation& o, const Repeats& r) { return read_opt_http(v, o.http, r); }, true},
}};

const std::array<Member<Threat>, 8> kThreatMembers{{
    {"id", [](const Json& v, Threat& t, const Repeats&) { return read_kept_string(v, "id", kMaxIdBytes, t.id); }},
    {"threat_type",
     [](const Json& v, Threat& t, const Repeats& r) { return store(t.threat_type, threat_type_from_json(v, r)); }},
    {"severity",
     [](const Json& v, Threat& t, const Repeats& r) { return store(t.severity, threat_severity_from_json(v, r)); }},
    {"source",
     [](const Json& v, Threat& t, const Repeats&) {
       return read_kept_string(v, "source", kMaxQuarantineSourceBytes, t.source);
     }},
    {"target", [](const Json& v, Threat& t, const Repeats&) { return read_string(v, t.target); }},
    {"detected_at",
     [](const Json& v, Threat& t, const Repeats& r) { return store(t.detected_at, time_from_json(v, r)); }},
    {"description",
     [](const Json& v, Threat& t, const Repeats&) {
       return read_kept_string(v, "description", kMaxReasonBytes, t.description);
     }},
    {"confidence", [](const Json& v, Threat& t, const Repeats&) { return read_f64(v, t.confidence); }},
}};

// The members of each threat kind, in declared order.
template <class V>
struct Variant;

template <>
struct Variant<threat_types::UnknownLineage> {
  using T = threat_types::UnknownLineage;
  static constexpr std::array<Member<T>, 2> members{{
      {"peer_id", [](const Json& v, T& t, const Repeats&) { return read_string(v, t.peer_id); }},
      {"lineage", [](const Json& v, T& t, const Repeats&) { return read_opt_string(v, t.lineage); }, true},
  }};
};

template <>
struct Variant<threat_types::BehaviorAnomaly> {
  using T = threat_types::BehaviorAnomaly;
  static constexpr std::array<Member<T>, 2> members{{
      {"deviation", [](const Json& v, T& t, const Repeats&) { return read_f64(v, t.deviation); }},
      {"behavior", [](const Json& v, T& t, const Repeats&) { return read_string(v, t.behavior); }},
  }};
};

template <>
struct Variant<threat_types::IntrusionAttempt> {
  using T = threat_types::IntrusionAttempt;
  static constexpr std::array<Member<T>, 2> members{{
      {"attack_type", [](const Json& v, T& t, const Repeats&) { return read_string(v, t.attack_type); }},
      {"signature", [](const Json& v, T& t, const Repeats&) { return read_string(v, t.signature); }},
  }};
};

template <>
struct Variant<threat_types::DenialOfService> {
  using T = threat_types::DenialOfService;
  static constexpr std::array<Member<T>, 2> members{{
      {"resource", [](const Json& v, T& t, const Repeats&) { return read_string(v, t.resource); }},
      {"current_level", [](const Json& v, T& t, const Repeats&) { return read_f64(v, t.current_level); }},
  }};
};

template <>
struct Variant<threat_types::TopologyViolation> {
  using T = threat_types::TopologyViolation;
  static constexpr std::array<Member<T>, 3> members{{
      {"expected_path", [](const Json& v, T& t, const Repeats&) { return read_bytes(v, t.expected_path); }},
      {"actual_path", [](const Json& v, T& t, const Repeats&) { return read_bytes(v, t.actual_path); }},
      {"bypassed_layers", [](const Json& v, T& t, const Repeats&) { return read_bytes(v, t.bypassed_layers); }},
  }};
};

template <>
struct Variant<threat_types::ConfigurationDrift> {
  using T = threat_types::ConfigurationDrift;
  static constexpr std::array<Member<T>, 3> members{{
      {"component", [](const Json& v, T& t, const Repeats&) { return read_string(v, t.component); }},
      {"expected", [](const Json& v, T& t, const Repeats&) { return read_string(v, t.expected); }},
      {"observed", [](const Json& v, T& t, const Repeats&) { return read_string(v, t.observed); }},
  }};
};

template <>
struct Variant<threat_types::ProcessSpawnAnomaly> {
  using T = threat_types::ProcessSpawnAnomaly;
  static constexpr std::array<Member<T>, 2> members{{
      {"rate", [](const Json& v, T& t, const Repeats&) { return read_f64(v, t.rate); }},
      {"threshold", [](const Json& v, T& t, const Repeats&) { return read_f64(v, t.threshold); }},
  }};
};

template <>
struct Variant<threat_types::HttpAnomaly> {
  using T = threat_types::HttpAnomaly;
  static constexpr std::array<Member<T>, 3> members{{
      {"dimension", [](const Json& v, T& t, const Repeats&) { return read_string(v, t.dimension); }},
      {"deviation", [](const Json& v, T& t, const Repeats&) { return read_f64(v, t.deviation); }},
      {"source_ip", [](const Json& v, T& t, const Repeats&) { return read_string(v, t.source_ip); }},
  }};
};

template <>
struct Variant<threat_types::ConnectivityAnomaly> {
  using T = threat_types::ConnectivityAnomaly;
  static constexpr std::array<Member<T>, 4> members{{
      {"failures", [](const Json& v, T& t, const Repeats&) { return store(t.failures, json::as_u32(v)); }},
      {"successes", [](const Json& v, T& t, const Repeats&) { return store(t.successes, json::as_u32(v)); }},
      {"failure_rate", [](const Json& v, T& t, const Repeats&) { return read_f64(v, t.failure_rate); }},
      {"threshold", [](const Json& v, T& t, const Repeats&) { return read_f64(v, t.threshold); }},
  }};
};

// The details of a threat kind: an object only (no array form).
template <std::size_t I>
std::expected<ThreatType, JsonError> read_variant_body(const Json& body, const Repeats& repeated) {
  using T = std::variant_alternative_t<I, ThreatType>;
  if (!body.is_object()) return std::unexpected(json::invalid_type(body, "struct variant"));
  T out{};
  if (auto r = read_members(body, Variant<T>::members, out, repeated); !r) return std::unexpected(std::move(r.error()));
  return ThreatType{std::in_place_index<I>, std::move(out)};
}

template <std::size_t... I>
std::expected<ThreatType, JsonError> read_variant_at(std::size_t index, const Json& body, const Repeats& repeated,
                                                    std::index_sequence<I...>) {
  using Reader = std::expected<ThreatType, JsonError> (*)(const Json&, const Repeats&);
  static constexpr std::array<Reader, sizeof...(I)> readers{&read_variant_body<I>...};
  return readers[index](body, repeated);
}

std::optional<std::size_t> threat_type_index(std::string_view name) {
  for (std::size_t i = 0; i < kThreatTypeNames.size(); ++i) {
    if (kThreatTypeNames[i] == name) return i;
  }
  return std::nullopt;
}

// ---------------------------------------------------------------------------
// Times

// Surplus nanoseconds carry into the seconds; the sum must fit the offset
// counter and then the clock, which counts signed seconds.
std::expected<std::uint64_t, JsonError> carried_secs(std::uint64_t secs, std::uint32_t nanos) {
  const std::uint64_t carry = nanos / kNanosPerSec;
  if (secs > std::numeric_limits<std::uint64_t>::max() - carry) {
    return std::unexpected(JsonError{"overflow deserializing SystemTime epoch offset"});
  }
  return secs + carry;
}

std::expected<WallTime, JsonError> clock_time(std::uint64_t secs, std::uint32_t nanos) {
  if (secs > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return std::unexpected(JsonError{"overflow deserializing SystemTime"});
  }
  return WallTime{static_cast<std::int64_t>(secs), nanos % kNanosPerSec};
}

std::expected<WallTime, JsonError> time_from_object(const Json& obj, const Repeats& repeated) {
  std::optional<std::uint64_t> secs;
  std::optional<std::uint32_t> nanos;
  for (const auto& [key, value] : obj.items()) {
    if (repeated.contains(obj, key)) return std::unexpected(json::duplicate_field(key));
    Status r;
    if (key == kTimeFields[0]) {
      r = store(secs, json::as_u64(value));
    } else if (key == kTimeFields[1]) {
      r = store(nanos, json::as_u32(value));
    } else {
      return std::unexpected(json::unknown_field(key, kTimeFields));
    }
    if (!r) return std::unexpected(std::move(r.error()));
  }
  if (!secs) return std::unexpected(json::missing_field(kTimeFields[0]));
  if (!nanos) return std::unexpected(json::missing_field(kTimeFields[1]));
  auto total = carried_secs(*secs, *nanos);
  if (!total) return std::unexpected(std::move(total.error()));
  return clock_time(*total, *nanos);
}

std::expected<WallTime, JsonError> time_from_array(const Json& arr) {
  if (arr.empty()) return std::unexpected(json::invalid_length(0, "struct SystemTime"));
  auto secs = json::as_u64(arr[0]);
  if (!secs) return std::unexpected(std::move(secs.error()));
  if (arr.size() < 2) return std::unexpected(json::invalid_length(1, "struct SystemTime"));
  auto nanos = json::as_u32(arr[1]);
  if (!nanos) return std::unexpected(std::move(nanos.error()));
  auto total = carried_secs(*secs, *nanos);
  if (!total) return std::unexpected(std::move(total.error()));
  if (arr.size() > 2) return std::unexpected(json::invalid_length(arr.size(), "fewer elements in array"));
  return clock_time(*total, *nanos);
}

// ---------------------------------------------------------------------------
// Debug form of a threat kind: Name { field: value, ... }

class DebugStruct {
 public:
  explicit DebugStruct(std::string_view name) : out_(name) { out_ += " { "; }
  DebugStruct& field(std::string_view name, std::string_view value) {
    if (!first_) out_ += ", ";
    first_ = false;
    out_ += name;
    out_ += ": ";
    out_ += value;
    return *this;
  }
  DebugStruct& text(std::string_view name, std::string_view value) { return field(name, text::debug_str(value)); }
  DebugStruct& f64(std::string_view name, double value) { return field(name, text::debug_f64(value)); }
  DebugStruct& bytes(std::string_view name, const std::vector<std::uint8_t>& value) {
    return field(name, fmt::format("[{}]", fmt::join(value, ", ")));
  }
  std::string finish() && { return std::move(out_) + " }"; }

 private:
  std::string out_;
  bool first_ = true;
};

Json bytes_json(const std::vector<std::uint8_t>& bytes) {
  Json arr = Json::array();
  for (auto b : bytes) arr.push_back(b);
  return arr;
}

}  // namespace

// ---------------------------------------------------------------------------
// Text forms

std::string_view fmt_threat_severity(ThreatSeverity severity) {
  return kSeverityNames[static_cast<std::size_t>(severity)];
}

std::string_view fmt_defense_action(DefenseAction action) {
  static constexpr std::array<std::string_view, 4> kNames{"Quarantine", "QuarantineAndAlert", "MonitorAndAlert",
                                                          "Block"};
  return kNames[static_cast<std::size_t>(action)];
}

std::string_view screening_verdict_name(ScreeningVerdict verdict) {
  static constexpr std::array<std::string_view, 3> kNames{"allow", "warn", "block"};
  return kNames[static_cast<std::size_t>(verdict)];
}

std::string_view threat_type_name(const ThreatType& type) { return kThreatTypeNames[type.index()]; }

std::string debug_threat_type(const ThreatType& type) {
  DebugStruct d(threat_type_name(type));
  std::visit(Overloaded{
                 [&](const threat_types::UnknownLineage& t) {
                   d.text("peer_id", t.peer_id).field("lineage", text::debug_opt_str(t.lineage));
                 },
                 [&](const threat_types::BehaviorAnomaly& t) {
                   d.f64("deviation", t.deviation).text("behavior", t.behavior);
                 },
                 [&](const threat_types::IntrusionAttempt& t) {
                   d.text("attack_type", t.attack_type).text("signature", t.signature);
                 },
                 [&](const threat_types::DenialOfService& t) {
                   d.text("resource", t.resource).f64("current_level", t.current_level);
                 },
                 [&](const threat_types::TopologyViolation& t) {
                   d.bytes("expected_path", t.expected_path)
                       .bytes("actual_path", t.actual_path)
                       .bytes("bypassed_layers", t.bypassed_layers);
                 },
                 [&](const threat_types::ConfigurationDrift& t) {
                   d.text("component", t.component).text("expected", t.expected).text("observed", t.observed);
                 },
                 [&](const threat_types::ProcessSpawnAnomaly& t) {
                   d.f64("rate", t.rate).f64("threshold", t.threshold);
                 },
                 [&](const threat_types::HttpAnomaly& t) {
                   d.text("dimension", t.dimension).f64("deviation", t.deviation).text("source_ip", t.source_ip);
                 },
                 [&](const threat_types::ConnectivityAnomaly& t) {
                   d.field("failures", fmt::format("{}", t.failures))
                       .field("successes", fmt::format("{}", t.successes))
                       .f64("failure_rate", t.failure_rate)
                       .f64("threshold", t.threshold);
                 },
             },
             type);
  return std::move(d).finish();
}

// ---------------------------------------------------------------------------
// JSON forms

Json threat_type_to_json(const ThreatType& type) {
  Json body = Json::object();
  std::visit(Overloaded{
                 [&](const threat_types::UnknownLineage& t) {
                   json_field_string(body, "peer_id", t.peer_id);
                   json_field_opt_string(body, "lineage", t.lineage);
                 },
                 [&](const threat_types::BehaviorAnomaly& t) {
                   json_field_f64(body, "deviation", t.deviation);
                   json_field_string(body, "behavior", t.behavior);
                 },
                 [&](const threat_types::IntrusionAttempt& t) {
                   json_field_string(body, "attack_type", t.attack_type);
                   json_field_string(body, "signature", t.signature);
                 },
                 [&](const threat_types::DenialOfService& t) {
                   json_field_string(body, "resource", t.resource);
                   json_field_f64(body, "current_level", t.current_level);
                 },
                 [&](const threat_types::TopologyViolation& t) {
                   body["expected_path"] = bytes_json(t.expected_path);
                   body["actual_path"] = bytes_json(t.actual_path);
                   body["bypassed_layers"] = bytes_json(t.bypassed_layers);
                 },
                 [&](const threat_types::ConfigurationDrift& t) {
                   json_field_string(body, "component", t.component);
                   json_field_string(body, "expected", t.expected);
                   json_field_string(body, "observed", t.observed);
                 },
                 [&](const threat_types::ProcessSpawnAnomaly& t) {
                   json_field_f64(body, "rate", t.rate);
                   json_field_f64(body, "threshold", t.threshold);
                 },
                 [&](const threat_types::HttpAnomaly& t) {
                   json_field_string(body, "dimension", t.dimension);
                   json_field_f64(body, "deviation", t.deviation);
                   json_field_string(body, "source_ip", t.source_ip);
                 },
                 [&](const threat_types::ConnectivityAnomaly& t) {
                   json_field_u32(body, "failures", t.failures);
                   json_field_u32(body, "successes", t.successes);
                   json_field_f64(body, "failure_rate", t.failure_rate);
                   json_field_f64(body, "threshold", t.threshold);
                 },
             },
             type);
  Json out = Json::object();
  out[std::string(threat_type_name(type))] = std::move(body);
  return out;
}

std::expected<Json, JsonError> threat_to_json(const Threat& threat) {
  Json obj = Json::object();
  if (auto r = json_field_time(obj, "detected_at", threat.detected_at); !r) return std::unexpected(r.error());
  json_field_f64(obj, "confidence", threat.confidence);
  json_field_string(obj, "description", threat.description);
  json_field_string(obj, "id", threat.id);
  json_field_string(obj, "severity", fmt_threat_severity(threat.severity));
  json_field_string(obj, "source", threat.source);
  json_field_string(obj, "target", threat.target);
  obj["threat_type"] = threat_type_to_json(threat.threat_type);
  return obj;
}

std::expected<Json, JsonError> threats_to_json(const std::vector<Threat>& threats) {
  Json arr = Json::array();
  for (const auto& threat : threats) {
    auto obj = threat_to_json(threat);
    if (!obj) return obj;
    arr.push_back(std::move(*obj));
  }
  return arr;
}

Json deviations_to_json(const std::vector<BehaviorDeviation>& deviations) {
  Json arr = Json::array();
  for (const auto& d : deviations) {
    Json obj = Json::object();
    json_field_string(obj, "behavior", d.behavior);
    json_field_f64(obj, "confidence", d.confidence);
    json_field_f64(obj, "deviation", d.deviation);
    arr.push_back(std::move(obj));
  }
  return arr;
}

std::expected<Json, JsonError> time_to_json(WallTime time) {
  if (time.before_epoch()) return std::unexpected(JsonError{"SystemTime must be later than UNIX_EPOCH"});
  Json obj = Json::object();
  obj["nanos_since_epoch"] = time.nanos;
  obj["secs_since_epoch"] = static_cast<std::uint64_t>(time.secs);
  return obj;
}

// ---------------------------------------------------------------------------
// Readers

std::expected<Observation, JsonError> observation_from_json(const Json& value, const Repeats& repeated) {
  return read_record(value, kObservationMembers, "struct Observation", repeated);
}

std::expected<HttpObservation, JsonError> http_observation_from_json(const Json& value, const Repeats& repeated) {
  return read_record(value, kHttpMembers, "struct HttpObservation", repeated);
}

std::expected<Threat, JsonError> threat_from_json(const Json& value, const Repeats& repeated) {
  return read_record(value, kThreatMembers, "struct Threat", repeated);
}

std::expected<ThreatSeverity, JsonError> threat_severity_from_str(std::string_view name) {
  for (std::size_t i = 0; i < kSeverityNames.size(); ++i) {
    if (kSeverityNames[i] == name) return static_cast<ThreatSeverity>(i);
  }
  return std::unexpected(json::unknown_variant(name, kSeverityNames));
}

// A tag object whose one key was given twice held two members.
std::expected<ThreatSeverity, JsonError> threat_severity_from_json(const Json& value, const Repeats& repeated) {
  if (const auto* name = value.get_ptr<const Json::string_t*>()) return threat_severity_from_str(*name);
  if (!value.is_object()) return std::unexpected(json::invalid_type(value, "string or map"));
  if (value.size() != 1 || repeated.any_in(value)) return std::unexpected(json::invalid_value_desc("map", "map with a single key"));
  const auto it = value.begin();
  auto severity = threat_severity_from_str(it.key());
  if (severity && !it.value().is_null()) return std::unexpected(json::invalid_type(it.value(), "unit"));
  return severity;
}

std::expected<ThreatType, JsonError> threat_type_from_json(const Json& value, const Repeats& repeated) {
  if (const auto* name = value.get_ptr<const Json::string_t*>()) {
    if (!threat_type_index(*name)) return std::unexpected(json::unknown_variant(*name, kThreatTypeNames));
    return std::unexpected(json::invalid_type_desc("unit variant", "struct variant"));
  }
  if (!value.is_object()) return std::unexpected(json::invalid_type(value, "string or map"));
  if (value.size() != 1 || repeated.any_in(value)) return std::unexpected(json::invalid_value_desc("map", "map with a single key"));
  const auto it = value.begin();
  const auto index = threat_type_index(it.key());
  if (!index) return std::unexpected(json::unknown_variant(it.key(), kThreatTypeNames));
  return read_variant_at(*index, it.value(), repeated, std::make_index_sequence<std::variant_size_v<ThreatType>>{});
}

std::expected<WallTime, JsonError> time_from_json(const Json& value, const Repeats& repeated) {
  if (value.is_object()) return time_from_object(value, repeated);
  if (value.is_array()) return time_from_array(value);
  return std::unexpected(json::invalid_type(value, "struct SystemTime"));
}

}  // namespace corvelin::core

/*
 * Parses one gossip entry from JSON-RPC params, screens it with eight checks, and replies with
 * each check's outcome and an allow, warn or block verdict. The params may be an object keyed by
 * member name or an array in the declared member order, and both forms fill GossipEntryParams
 * through the kMembers table. handle_metadata_analyze drives the whole path:
 * gossip_entry_from_json parses, screen_under_lock runs screen under a read lock on the shared
 * core, decide folds the results into a verdict and reason, and result_json builds the reply. The
 * checks read only the parsed entry, the wall clock and the core's quarantine state.
 */
#include "server/ipc/dispatch_metadata.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <optional>
#include <string_view>
#include <utility>

#include "common/json_read.hpp"
#include "common/utf8.hpp"
#include "common/wall_time.hpp"

namespace corvelin::ipc {
namespace {

using json::Json;
using json::JsonError;

// check_topic accepts only these topics. Any other topic fails that check, which warns rather than
// blocks.
constexpr std::array<std::string_view, 3> KNOWN_GOSSIP_TOPICS{"tower", "compute", "data"};
constexpr std::size_t MAX_GOSSIP_KEY_LEN = 256;
// check_ttl accepts a TTL from 1 to this value. check_lifetime accepts at most
// MAX_GOSSIP_LIFETIME_SECS between creation and expiry.
constexpr unsigned MAX_GOSSIP_TTL = 16;
constexpr std::size_t MAX_GOSSIP_PAYLOAD = 16384;
constexpr std::uint64_t MAX_GOSSIP_LIFETIME_SECS = 86400;

constexpr std::string_view kParamsExpected = "struct GossipEntryParams";
// kMemberCount sizes the member table and bounds the array form. kCheckCount must equal the number
// of checks screen builds, which is eight.
constexpr std::size_t kMemberCount = 8;
constexpr std::size_t kCheckCount = 8;

// ---- params ----

using Status = std::expected<void, JsonError>;

// Confirms the value is a JSON string, then moves the string out of the node instead of copying
// it, so `v` must not be read afterwards.
Status take_text(Json& v, std::string& dst) {
  if (auto text = json::as_string(v); !text) return std::unexpected(std::move(text.error()));
  dst = std::move(v.get_ref<Json::string_t&>());
  return {};
}

// A converted number is copied into its field. A conversion error passes through unchanged and
// leaves the field as it was.
template <class T>
Status store(T& dst, std::expected<T, JsonError> got) {
  if (!got) return std::unexpected(std::move(got.error()));
  dst = *got;
  return {};
}

// One row of the member table. `required` means the member must be present in the object form; in
// the array form it means the array must reach that index.
struct Member {
  std::string_view name;
  Status (*take)(Json&, GossipEntryParams&);
  bool required;
};

// Declared order, which is also the order of the array form.
constexpr std::array<Member, kMemberCount> kMembers{{
    {"topic", [](Json& v, GossipEntryParams& p) { return take_text(v, p.topic); }, true},
    {"key", [](Json& v, GossipEntryParams& p) { return take_text(v, p.key); }, true},
    {"payload",
     [](Json& v, GossipEntryParams& p) -> Status {
       // Any JSON value is accepted and moved as is. Its size is judged later by check_payload,
       // not during parsing.
       p.payload = std::move(v);
       return {};
     },
     false},
    {"origin_gate", [](Json& v, GossipEntryParams& p) { return take_text(v, p.origin_gate); }, true},
    {"ttl", [](Json& v, GossipEntryParams& p) { return store(p.ttl, json::as_u8(v)); }, false},
    {"version", [](Json& v, GossipEntryParams& p) { return store(p.version, json::as_u64(v)); }, false},
    {"created_at_epoch", [](Json& v, GossipEntryParams& p) { return store(p.created_at_epoch, json::as_u64(v)); },
     false},
    {"expires_at_epoch", [](Json& v, GossipEntryParams& p) { return store(p.expires_at_epoch, json::as_u64(v)); },
     false},
}};

// Members in key order, so the first bad one is the same whatever order the
// caller wrote them in. `params` holds `members`; a member given twice is
// refused, another key may repeat.
Status take_members(const Json& params, Json::object_t& members, const json::RepeatedKeys& repeated,
                    GossipEntryParams& out) {
  // Records which table rows were filled, for the required-member pass below.
  std::array<bool, kMemberCount> seen{};
  for (auto& [name, value] : members) {
    for (std::size_t i = 0; i < kMemberCount; ++i) {
      if (kMembers[i].name != name) continue;
      // A key given more than once is an error only when it names a known member, and this is
      // checked just before that member's value is taken. Unknown keys match no row and are
      // skipped.
      if (repeated.contains(params, name)) return std::unexpected(json::duplicate_field(name));
      if (auto taken = kMembers[i].take(value, out); !taken) return taken;
      seen[i] = true;
      break;
    }
  }
  // Required members are checked only after every given member has parsed, so a bad value is
  // reported before a missing one.
  for (std::size_t i = 0; i < kMemberCount; ++i) {
    if (kMembers[i].required && !seen[i]) return std::unexpected(json::missing_field(kMembers[i].name));
  }
  return {};
}

// Elements in order; members past the end keep their defaults.
Status take_elements(Json::array_t& elements, GossipEntryParams& out) {
  // For example, with ["data","k"] (two of eight elements), topic and key parse and payload at
  // index 2 is optional. origin_gate at index 3 is required, so the result is invalid_length(2,
  // ...).
  for (std::size_t i = 0; i < kMemberCount; ++i) {
    if (i < elements.size()) {
      if (auto taken = kMembers[i].take(elements[i], out); !taken) return taken;
    } else if (kMembers[i].required) {
      return std::unexpected(
          json::invalid_length(elements.size(), fmt::format("{} with {} elements", kParamsExpected, kMemberCount)));
    }
  }
  // Extra elements are reported only after the first eight have parsed, so a bad value among them
  // wins over the excess length.
  if (elements.size() > kMemberCount) {
    return std::unexpected(json::invalid_length(elements.size(), "fewer elements in array"));
  }
  return {};
}

// ---- checks ----

struct GossipCheck {
  // decide compares `check` against fixed names. `detail` is set on every failure and on the
  // freshness pass with no expiry.
  std::string_view check;
  bool passed = true;
  std::optional<std::string> detail;
};

enum class ScreeningVerdict { Allow, Warn, Block };

std::string_view verdict_name(ScreeningVerdict verdict) {
  switch (verdict) {
    case ScreeningVerdict::Allow: return "allow";
    case ScreeningVerdict::Warn: return "warn";
    case ScreeningVerdict::Block: return "block";
  }
  // Reached only for a value outside the three enumerators, which is given the strictest name.
  return "block";
}

struct Screening {
  // One slot per check, in the order screen fills them. This order is also the order of the reason
  // text and of the reply's checks array.
  std::array<GossipCheck, kCheckCount> checks;
  ScreeningVerdict verdict = ScreeningVerdict::Allow;
  std::string reason;
};

GossipCheck pass_check(std::string_view name) { return GossipCheck{name, true, std::nullopt}; }
GossipCheck fail_check(std::string_view name, std::string detail) {
  return GossipCheck{name, false, std::move(detail)};
}

// Walks the text one decoded code point at a time, advancing by each decoded length. A sequence
// that does not decode counts as a control character.
bool has_control_character(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto decoded = utf8::decode(text, i);
    if (!decoded) return true;  // not text at all; a parsed string never holds this
    if (utf8::is_control(decoded->cp)) return true;
    i += decoded->len;
  }
  return false;
}

GossipCheck check_topic(const std::string& topic) {
  if (std::ranges::find(KNOWN_GOSSIP_TOPICS, topic) != KNOWN_GOSSIP_TOPICS.end()) return pass_check("topic_valid");
  return fail_check("topic_valid", fmt::format("unknown topic: {}", topic));
}

GossipCheck check_key(const std::string& key) {
  constexpr std::string_view name = "key_format";
  if (key.empty()) return fail_check(name, "empty key");
  if (key.size() > MAX_GOSSIP_KEY_LEN) {
    return fail_check(name, fmt::format("key too long: {} > {}", key.size(), MAX_GOSSIP_KEY_LEN));
  }
  if (has_control_character(key)) return fail_check(name, "key contains control characters");
  return pass_check(name);
}

GossipCheck check_origin_identity(const std::string& origin_gate) {
  constexpr std::string_view name = "origin_identity";
  if (origin_gate.empty()) return fail_check(name, "empty origin_gate");
  // Names such as "a/b" or "x..y" fail here, and this failure blocks the whole entry.
  if (origin_gate.find("..") != std::string::npos || origin_gate.find('/') != std::string::npos) {
    return fail_check(name, fmt::format("suspicious origin_gate: {}", origin_gate));
  }
  return pass_check(name);
}

GossipCheck check_ttl(std::uint8_t ttl) {
  constexpr std::string_view name = "ttl_valid";
  // For example, TTL 17 fails with "TTL 17 exceeds max 16", while TTL 16 passes.
  if (ttl == 0) return fail_check(name, "TTL is zero (expired)");
  if (ttl > MAX_GOSSIP_TTL) {
    return fail_check(name, fmt::format("TTL {} exceeds max {}", unsigned{ttl}, MAX_GOSSIP_TTL));
  }
  return pass_check(name);
}

// Measured as the service writes the value, so the limit means the same
// bytes a peer would receive.
GossipCheck check_payload(const Json& payload) {
  // The whole payload is serialized only to be measured. A payload of exactly 16384 bytes passes.
  const std::size_t size = json::to_compact(payload).size();
  if (size <= MAX_GOSSIP_PAYLOAD) return pass_check("payload_size");
  return fail_check("payload_size", fmt::format("payload {} bytes exceeds {} limit", size, MAX_GOSSIP_PAYLOAD));
}

GossipCheck check_freshness(std::uint64_t expires_at, std::uint64_t now) {
  constexpr std::string_view name = "freshness";
  // This check passes but still carries a detail. decide ignores it because only failed checks
  // enter the reason.
  if (expires_at == 0) return GossipCheck{name, true, "no expiry set (locally injected)"};
  // The comparison is strict, so an entry expiring in the current second fails.
  if (expires_at > now) return pass_check(name);
  return fail_check(name, fmt::format("entry expired: expires_at={} < now={}", expires_at, now));
}

GossipCheck check_lifetime(std::uint64_t created_at, std::uint64_t expires_at) {
  constexpr std::string_view name = "lifetime";
  // Either timestamp being 0 skips the lifetime test.
  if (created_at == 0 || expires_at == 0) return pass_check(name);
  // An expiry at or before creation counts as lifetime 0 and passes, without unsigned wraparound.
  // For example, created 1000 and expires 90000 gives 89000, which exceeds 86400 and fails.
  const std::uint64_t lifetime = expires_at > created_at ? expires_at - created_at : 0;
  if (lifetime <= MAX_GOSSIP_LIFETIME_SECS) return pass_check(name);
  return fail_check(name, fmt::format("lifetime {}s exceeds {}s max", lifetime, MAX_GOSSIP_LIFETIME_SECS));
}

GossipCheck check_quarantine(const std::string& origin_gate, bool quarantined) {
  if (!quarantined) return pass_check("quarantine");
  return fail_check("quarantine", fmt::format("origin gate '{}' is quarantined", origin_gate));
}

// Whole seconds since the epoch; 0 for a clock set before it.
std::uint64_t now_secs() {
  const WallTime now = WallTime::now();
  return now.before_epoch() ? 0 : static_cast<std::uint64_t>(now.secs);
}

// Failed checks in check order: their details joined by "; ". An identity
// or quarantine failure blocks; any other failure warns.
void decide(Screening& screening) {
  bool any_failed = false;
  bool blocking = false;
  for (const auto& c : screening.checks) {
    if (c.passed) continue;
    if (any_failed) screening.reason += "; ";
    // A failed check's name stands in when it has no detail.
    screening.reason += c.detail ? std::string_view(*c.detail) : c.check;
    any_failed = true;
    // For example, an unknown topic plus a quarantined gate gives Block with reason "unknown
    // topic: x; origin gate 'g' is quarantined". An unknown topic alone gives Warn.
    blocking = blocking || c.check == "origin_identity" || c.check == "quarantine";
  }
  if (!any_failed) {
    screening.verdict = ScreeningVerdict::Allow;
    screening.reason = "all checks passed";
  } else {
    screening.verdict = blocking ? ScreeningVerdict::Block : ScreeningVerdict::Warn;
  }
}

Screening screen(const GossipEntryParams& entry, const core::Corvelin& core) {
  Screening screening;
  // All eight checks run every time, even after a blocking failure, so the reply reports each one.
  // The clock is read once here.
  screening.checks = {
      check_topic(entry.topic),
      check_key(entry.key),
      check_origin_identity(entry.origin_gate),
      check_ttl(entry.ttl),
      check_payload(entry.payload),
      check_freshness(entry.expires_at_epoch, now_secs()),
      check_lifetime(entry.created_at_epoch, entry.expires_at_epoch),
      check_quarantine(entry.origin_gate, core.defense().is_quarantined(entry.origin_gate)),
  };
  decide(screening);
  return screening;
}

// The checks and the verdict see one moment of the quarantine map.
Task<Screening> screen_under_lock(const SharedCore& core, const GossipEntryParams& entry) {
  // The read access is taken before screen runs, so the quarantine lookup and the verdict use the
  // same core state.
  auto locked = co_await core->read();
  co_return screen(entry, *locked);
}

// The check is taken by non-const reference so its detail can be moved into the JSON, which
// consumes the Screening.
Json check_json(GossipCheck& check) {
  Json out = Json::object();
  out["check"] = check.check;
  // "detail" appears only when set, so most passed checks carry just "check" and "passed".
  if (check.detail) out["detail"] = std::move(*check.detail);
  out["passed"] = check.passed;
  return out;
}

// origin_gate is passed separately, moved from the parsed entry, because Screening does not hold
// it.
Json result_json(Screening& screening, std::string origin_gate) {
  Json checks = Json::array();
  for (auto& check : screening.checks) checks.push_back(check_json(check));
  Json result = Json::object();
  result["checks"] = std::move(checks);
  result["origin_gate"] = std::move(origin_gate);
  result["reason"] = std::move(screening.reason);
  result["verdict"] = verdict_name(screening.verdict);
  return result;
}

}  // namespace

std::expected<GossipEntryParams, JsonError> gossip_entry_from_json(Json&& params, const json::RepeatedKeys& repeated) {
  GossipEntryParams out;
  Status taken;
  // An object is parsed by name and an array by position. Any other JSON type, including null or a
  // scalar, is an invalid_type error naming the expected struct.
  if (auto* members = params.get_ptr<Json::object_t*>()) {
    taken = take_members(params, *members, repeated, out);
  } else if (auto* elements = params.get_ptr<Json::array_t*>()) {
    taken = take_elements(*elements, out);
  } else {
    return std::unexpected(json::invalid_type(params, kParamsExpected));
  }
  if (!taken) return std::unexpected(std::move(taken.error()));
  return out;
}

Task<JsonRpcResponse> handle_metadata_analyze(MethodCall call) {
  // Absent or null params are refused with -32602, the JSON-RPC invalid-params code, before any
  // parsing.
  if (!call.params || call.params->is_null()) {
    co_return JsonRpcResponse::error(std::move(call.id), -32602, "params required");
  }
  // params is moved into the parser, which moves strings and the payload out of it.
  auto entry = gossip_entry_from_json(std::move(*call.params), call.params_repeats);
  if (!entry) {
    co_return JsonRpcResponse::error(std::move(call.id), -32602, "invalid gossip entry: " + entry.error().display());
  }
  // Only a well-formed entry reaches the lock. A warn or block verdict is still a success
  // response, not a JSON-RPC error.
  Screening screening = co_await screen_under_lock(call.core, *entry);
  co_return JsonRpcResponse::success(std::move(call.id), result_json(screening, std::move(entry->origin_gate)));
}

}  // namespace corvelin::ipc

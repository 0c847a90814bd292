/*
 * Reads the params of metadata.analyze into a `GossipEntryParams`, then screens that entry against
 * the core and reports the result. The params may be an object keyed by member name or a
 * positional array. Both forms go through one table of member readers, whose order is the array's
 * order. Strings and the payload are moved out of the request's JSON rather than copied.
 * `read_gossip_entry` runs before the handler and fills the kept entry whose memory `memory_held`
 * counts. The handler then screens that entry under one read lock and builds the checks, reason,
 * origin gate and verdict into the reply.
 */
#include "server/ipc/dispatch/metadata.hpp"

#include <fmt/format.h>

#include <array>
#include <string>
#include <string_view>
#include <utility>

#include "common/json_read.hpp"
#include "core/json_fields.hpp"

namespace corvelin::ipc {
namespace {

using json::Json;
using json::JsonError;

// Names the expected shape in type and length faults, e.g. "struct GossipEntryParams with 8
// elements".
constexpr std::string_view kParamsExpected = "struct GossipEntryParams";
// Sizes `kMembers`, the `seen` flags and the array-length checks together.
constexpr std::size_t kMemberCount = 8;

// ---- params ----

using Status = std::expected<void, JsonError>;

// On a non-string value the fault is returned and `dst` keeps its default. On success the string
// is moved out of the JSON node, leaving it emptied, which is why the params are taken as mutable.
Status take_text(Json& v, std::string& dst) {
  if (auto text = json::as_string(v); !text) return std::unexpected(std::move(text.error()));
  dst = std::move(v.get_ref<Json::string_t&>());
  return {};
}

template <class T>
Status store(T& dst, std::expected<T, JsonError> got) {
  if (!got) return std::unexpected(std::move(got.error()));
  dst = *got;
  return {};
}

struct Member {
  std::string_view name;
  // A plain function pointer, which the captureless lambdas below convert to.
  Status (*take)(Json&, GossipEntryParams&);
  bool required;
};

// Declared order, which is also the order of the array form.
constexpr std::array<Member, kMemberCount> kMembers{{
    {"topic", [](Json& v, GossipEntryParams& p) { return take_text(v, p.topic); }, true},
    {"key", [](Json& v, GossipEntryParams& p) { return take_text(v, p.key); }, true},
    {"payload",
     [](Json& v, GossipEntryParams& p) -> Status {
       // Any JSON value, null included, is accepted whole as the payload; this reader never fails.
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
  // Records which members were taken, so that a missing required one can be reported after every
  // key has been read.
  std::array<bool, kMemberCount> seen{};
  for (auto& [name, value] : members) {
    for (std::size_t i = 0; i < kMemberCount; ++i) {
      // A key that matches no member falls through this loop and is neither taken nor refused.
      if (kMembers[i].name != name) continue;
      if (repeated.contains(params, name)) return std::unexpected(json::duplicate_field(name));
      if (auto taken = kMembers[i].take(value, out); !taken) return taken;
      seen[i] = true;
      break;
    }
  }
  for (std::size_t i = 0; i < kMemberCount; ++i) {
    // Only topic, key and origin_gate are required. They are checked in declared order, so a call
    // lacking both topic and key is told about topic.
    if (kMembers[i].required && !seen[i]) return std::unexpected(json::missing_field(kMembers[i].name));
  }
  return {};
}

// Elements in order; members past the end keep their defaults.
Status take_elements(Json::array_t& elements, GossipEntryParams& out) {
  // Trace: 3 elements take topic, key and payload, and then fail at origin_gate with length 3.
  // With 4 elements, ttl through expires_at_epoch keep their defaults. With 9 elements, all 8 are
  // read first, so a bad element is reported before the excess.
  for (std::size_t i = 0; i < kMemberCount; ++i) {
    if (i < elements.size()) {
      if (auto taken = kMembers[i].take(elements[i], out); !taken) return taken;
    } else if (kMembers[i].required) {
      return std::unexpected(
          json::invalid_length(elements.size(), fmt::format("{} with {} elements", kParamsExpected, kMemberCount)));
    }
  }
  if (elements.size() > kMemberCount) {
    // Reached only once every element within the first eight has been read successfully.
    return std::unexpected(json::invalid_length(elements.size(), "fewer elements in array"));
  }
  return {};
}

// ---- reply ----

// The checks and the verdict see one moment of the quarantine map.
Task<core::GossipScreening> screen_under_lock(const SharedCore& core, const GossipEntryParams& entry) {
  auto locked = co_await core->read();
  // The lock is released when this coroutine returns, before any of the reply's JSON is built.
  co_return locked->screen_gossip_entry(entry);
}

Json check_json(core::GossipCheck& check) {
  Json out = Json::object();
  out["check"] = check.check;
  // An unset detail is left out of the check entirely rather than written as null.
  if (check.detail) out["detail"] = std::move(*check.detail);
  out["passed"] = check.passed;
  return out;
}

// `origin_gate` is passed separately because the handler moves it out of the kept entry only after
// screening is done with that entry.
Json result_json(core::GossipScreening& screening, std::string origin_gate) {
  Json checks = Json::array();
  for (auto& check : screening.checks) checks.push_back(check_json(check));
  Json result = Json::object();
  result["checks"] = std::move(checks);
  result["origin_gate"] = std::move(origin_gate);
  result["reason"] = std::move(screening.reason);
  // `core::json_field_verdict` writes the verdict into the same result object.
  core::json_field_verdict(result, screening.verdict);
  return result;
}

}  // namespace

// Takes the params as an rvalue so that the readers can move strings and the payload out of them.
// Any form other than an object or an array is refused as an invalid type.
std::expected<GossipEntryParams, JsonError> gossip_entry_from_json(Json&& params, const json::RepeatedKeys& repeated) {
  GossipEntryParams out;
  Status taken;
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

std::size_t memory_held(const KeptEntry& kept) {
  const GossipEntryParams& e = kept.entry;
  return corvelin::memory_held(e.topic) + corvelin::memory_held(e.key) + corvelin::memory_held(e.payload) +
         corvelin::memory_held(e.origin_gate);
}

std::expected<KeptEntry, std::string> read_gossip_entry(std::optional<Json>& params,
                                                       const json::RepeatedKeys& repeated) {
  // A null params value is refused the same way as absent params.
  if (!params || params->is_null()) return std::unexpected(std::string("params required"));
  // The params are moved from, leaving the optional engaged but holding a moved-from value.
  auto read = gossip_entry_from_json(std::move(*params), repeated);
  if (!read) return std::unexpected("invalid gossip entry: " + read.error().display());
  return KeptEntry{std::move(*read)};
}

Task<JsonRpcResponse> handle_metadata_analyze(MethodCall call, Charged<KeptEntry> kept) {
  core::GossipScreening screening = co_await screen_under_lock(call.core, kept->entry);
  // The origin gate is moved out of the kept entry only now, after screening has finished reading
  // that entry.
  co_return call.success(result_json(screening, std::move(kept->entry.origin_gate)));
}

}  // namespace corvelin::ipc

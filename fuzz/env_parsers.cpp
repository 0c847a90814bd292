// The readers of environment values, chosen by the input's first byte (the
// rest is the value): an endpoint's JSON form, "host:port", unsigned and
// float numbers, the log filter, the topology path, the token list and the
// authentication mode.
// What must hold: an accepted value is what the reader's own rule gives when
// checked another way (standard parsers, a write and re-read), and a refused
// one has a message where the reader gives one.
#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "common/env.hpp"
#include "common/json_write.hpp"
#include "common/log_filter.hpp"
#include "core/config.hpp"
#include "fuzz_check.hpp"
#include "integrations/endpoints.hpp"
#include "server/ipc/front/auth_mode.hpp"
#include "server/ipc/front/method_gate.hpp"

namespace {

using namespace corvelin;
using integrations::TransportEndpoint;
using json::Json;

// The endpoint in the object form a writer would give it.
std::string endpoint_json(const TransportEndpoint& e) {
  Json j = Json::object();
  if (const auto* u = e.as_uds()) {
    j["transport"] = "uds";
    j["path"] = u->path;
  } else if (const auto* t = e.as_tcp()) {
    j["transport"] = "tcp";
    j["host"] = t->host;
    j["port"] = t->port;
  } else {
    const auto* m = e.as_mesh_relay();
    j["transport"] = "mesh_relay";
    j["peer_id"] = m->peer_id;
    j["capability"] = m->capability;
  }
  return json::to_compact(j);
}

void endpoint_from_json(std::string_view text) {
  auto e = integrations::endpoint_from_json_text(text);
  if (!e) {
    FUZZ_CHECK(!e.error().message.empty());
    return;
  }
  FUZZ_CHECK(!e->debug().empty());
  auto again = integrations::endpoint_from_json_text(endpoint_json(*e));
  FUZZ_CHECK(again && *again == *e);
}

void host_port(std::string_view text) {
  auto e = integrations::parse_host_port(text);
  if (!e) return;
  const auto* tcp = e->as_tcp();
  FUZZ_CHECK(tcp != nullptr);
  // Brackets around the host are dropped, so a bracketed host reads back as it is.
  const std::string again = fmt::format("[{}]:{}", tcp->host, tcp->port);
  FUZZ_CHECK(integrations::parse_host_port(again) == e);
  FUZZ_CHECK(integrations::parse_host_port("https://" + again) == e);
}

template <class T>
void unsigned_as(std::string_view text) {
  const auto v = env::parse_unsigned<T>(text);
  // The reference: one optional '+', then what from_chars reads whole.
  std::string_view digits = text;
  if (digits.starts_with('+')) digits.remove_prefix(1);
  T expected{};
  const bool all_digits = !digits.empty() && digits.find_first_not_of("0123456789") == std::string_view::npos;
  const auto r = std::from_chars(digits.data(), digits.data() + digits.size(), expected);
  const bool reference_ok = all_digits && r.ec == std::errc{} && r.ptr == digits.data() + digits.size();
  FUZZ_CHECK(v.has_value() == reference_ok);
  if (v) FUZZ_CHECK(*v == expected);
}

void numbers(std::string_view text) {
  unsigned_as<std::uint8_t>(text);
  unsigned_as<std::uint16_t>(text);
  unsigned_as<std::uint32_t>(text);
  unsigned_as<std::uint64_t>(text);
}

void float_number(std::string_view text) {
  const auto v = env::parse_f64(text);
  if (!v) return;
  // What the reader accepts is a subset of strtod's syntax, read alike.
  FUZZ_CHECK(text.find('\0') == std::string_view::npos);
  const std::string copy(text);
  char* end = nullptr;
  const double expected = std::strtod(copy.c_str(), &end);
  FUZZ_CHECK(end == copy.c_str() + copy.size());
  if (std::isnan(expected)) {
    FUZZ_CHECK(std::isnan(*v));
  } else {
    FUZZ_CHECK(std::memcmp(&expected, &*v, sizeof expected) == 0);
  }
}

void log_filter(std::string_view text) {
  using log::Filter;
  using log::Level;
  const auto filter = Filter::parse(text);
  const Filter from_env = Filter::from_env_value(std::string(text));
  const Filter info = Filter::info();
  const Filter& effective = filter ? *filter : info;
  const std::string_view probe_targets[] = {"", "corvelin", "corvelin::ipc::server", text.substr(0, text.find('='))};
  for (const Level level : {Level::Error, Level::Warn, Level::Info, Level::Debug, Level::Trace}) {
    for (const auto target : probe_targets) {
      for (const std::string_view span : {std::string_view(), std::string_view("conn")}) {
        const bool on = effective.enabled(level, target, span);
        // The variable's value reads as the parsed filter, or as "info" when it does not parse.
        FUZZ_CHECK(from_env.enabled(level, target, span) == on);
        if (on) FUZZ_CHECK(effective.max_level() && level <= *effective.max_level());
      }
    }
  }
}

void topology_path(std::string_view text) {
  const auto path = core::parse_topology_path(text);
  if (!path) return;
  FUZZ_CHECK(!path->empty());
  FUZZ_CHECK(path->size() <= static_cast<std::size_t>(std::count(text.begin(), text.end(), ',')) + 1);
}

void token_list(std::string_view text) {
  for (const auto& token : ipc::TokenVerifier::parse_token_list(text)) {
    FUZZ_CHECK(!token.empty());
    FUZZ_CHECK(token.find(',') == std::string::npos);
    FUZZ_CHECK(env::trim(token) == token);
  }
}

// Accepted exactly for the four words in any letter case; the name a mode
// is reported by reads back as that mode.
void auth_mode(std::string_view text) {
  const auto mode = ipc::parse_auth_mode(text);
  std::string lower(text);
  std::ranges::transform(lower, lower.begin(), [](char c) { return c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c; });
  const bool enforced = lower == "enforce" || lower == "enforced" || lower == "strict";
  FUZZ_CHECK(mode.has_value() == (enforced || lower == "permissive"));
  if (!mode) return;
  FUZZ_CHECK(*mode == (enforced ? ipc::AuthMode::Enforced : ipc::AuthMode::Permissive));
  FUZZ_CHECK(ipc::parse_auth_mode(ipc::auth_mode_name(*mode)) == mode);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 8) {
    case 0:
      endpoint_from_json(text);
      break;
    case 1:
      host_port(text);
      break;
    case 2:
      numbers(text);
      break;
    case 3:
      float_number(text);
      break;
    case 4:
      log_filter(text);
      break;
    case 5:
      topology_path(text);
      break;
    case 6:
      token_list(text);
      break;
    case 7:
      auth_mode(text);
      break;
  }
  return 0;
}

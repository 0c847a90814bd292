/*
 * Builds the core's Config from its defaults and the CORVELIN_* variables, and also derives the
 * values that come from it: the per-run instance id, the topology path, the owned-network boundary
 * and the start-time snapshot. Numeric variables pass through env_number, so a bad value costs one
 * warning and the default stays. capture reduces a Config to strings and flags, and diff compares
 * two of these field by field.
 */
#include "core/config.hpp"

#include <unistd.h>

#include <array>
#include <cstddef>
#include <memory>
#include <span>

#include <fmt/format.h>

#include "common/ascii.hpp"
#include "common/env.hpp"
#include "common/log.hpp"
#include "common/log_targets.hpp"
#include "common/siphash.hpp"
#include "common/text_forms.hpp"

namespace corvelin::core {
namespace {

__extension__ using U128 = unsigned __int128;

// Every piece between commas, empty ones included ("" is one empty piece).
std::vector<std::string_view> split_commas(std::string_view text) {
  std::vector<std::string_view> pieces;
  ascii::for_each_comma_piece(text, [&](std::string_view piece) {
    pieces.push_back(piece);
    return true;
  });
  return pieces;
}

// Lays the 128-bit nanosecond count out as bytes 0..15 and the pid as bytes 16..19, least
// significant byte first. The truncating cast keeps bits 8i..8i+7 in bytes[i]. All 20 bytes are
// then hashed.
std::uint64_t instance_hash(U128 nanos, std::uint32_t pid) {
  std::array<unsigned char, 20> bytes{};
  for (std::size_t i = 0; i < 16; ++i) bytes[i] = static_cast<unsigned char>(nanos >> (8 * i));
  for (std::size_t i = 0; i < 4; ++i) bytes[16 + i] = static_cast<unsigned char>(pid >> (8 * i));
  return siphash13(SipHashKey{}, bytes);
}

// Only "1" or "true" in any letter case turns the skip on. "yes", "0" or an unset variable leave
// the seeded baseline in place.
bool skip_baseline_switch() {
  const auto v = env::var("CORVELIN_SKIP_SYNTHETIC_BASELINE");
  return v && (*v == "1" || ascii::iequals(*v, "true"));
}

template <class T, class Parse>
std::optional<T> env_number(const char* name, Parse parse) {
  const auto raw = env::var(name);
  if (!raw) return std::nullopt;
  // A parse that yields nothing falls through to the warning. So an unset variable stays silent,
  // while a set but malformed one is logged with its raw text.
  if (auto v = parse(*raw)) return v;
  // The logger escapes control characters of the raw value itself.
  LOG_WARN(kConfigTarget, "ignoring malformed env var {}={}", name, *raw);
  return std::nullopt;
}

void override_f64(double& field, const char* name) {
  if (auto v = env_f64(name)) field = *v;
}

void override_usize(std::uint64_t& field, const char* name) {
  if (auto v = env_usize(name)) field = *v;
}

}  // namespace

std::string make_instance_id(WallTime now, std::uint32_t pid) {
  // The product is formed in 128 bits because a 64-bit one would overflow past about 1.8e10
  // seconds. For secs=1, nanos=5 the count is 1'000'000'005. Every time before the epoch maps to
  // 0, so only the pid then tells runs apart.
  const U128 nanos = now.before_epoch()
                         ? U128{0}
                         : static_cast<U128>(static_cast<std::uint64_t>(now.secs)) * 1'000'000'000u + now.nanos;
  // Each hash prints as 16 zero-padded hex digits, 32 in all; the second half hashes the count
  // plus one.
  return fmt::format("{:016x}{:016x}", instance_hash(nanos, pid), instance_hash(nanos + 1, pid));
}

Config Config::from_env() {
  Config config;
  config.service.instance_id = make_instance_id(WallTime::now(), static_cast<std::uint32_t>(::getpid()));
  if (auto v = env::var("CORVELIN_LISTEN_ADDR")) config.service.listen_addr = std::move(*v);
  if (auto v = env::var("CORVELIN_DATA_DIR")) config.service.data_dir = std::move(*v);
  // An empty CORVELIN_LINEAGE_ID counts as unset and leaves lineage_id absent; the other string
  // variables are taken as given, even when empty.
  if (auto v = env::var("CORVELIN_LINEAGE_ID"); v && !v->empty()) config.lineage_id = std::move(*v);
  // A value in which no piece parses leaves topology_path absent, just as if the variable were
  // unset.
  if (auto v = env::var("CORVELIN_TOPOLOGY_PATH")) config.topology_path = parse_topology_path(*v);
  override_f64(config.detection.sigma_threshold, "CORVELIN_SIGMA_THRESHOLD");
  override_f64(config.detection.dos_load_threshold, "CORVELIN_DOS_LOAD_THRESHOLD");
  override_f64(config.detection.spawn_rate_threshold, "CORVELIN_SPAWN_RATE_THRESHOLD");
  override_f64(config.detection.genetic_confidence, "CORVELIN_GENETIC_CONFIDENCE");
  override_usize(config.behavioral_window, "CORVELIN_BEHAVIORAL_WINDOW");
  override_usize(config.behavioral_min_obs, "CORVELIN_BEHAVIORAL_MIN_OBS");
  override_usize(config.audit_log_capacity, "CORVELIN_AUDIT_LOG_CAPACITY");
  override_f64(config.detection.connectivity_threshold, "CORVELIN_CONNECTIVITY_THRESHOLD");
  config.skip_synthetic_baseline = skip_baseline_switch();
  config.bounds = BoundsSettings::from_env();
  return config;
}

std::optional<double> env_f64(const char* name) {
  return env_number<double>(name, [](std::string_view s) { return env::parse_f64(s); });
}

std::optional<std::uint64_t> env_usize(const char* name) {
  return env_number<std::uint64_t>(name, [](std::string_view s) { return env::parse_unsigned<std::uint64_t>(s); });
}

std::optional<std::vector<std::uint8_t>> parse_topology_path(std::string_view text) {
  std::vector<std::uint8_t> path;
  for (auto piece : split_commas(text)) {
    // Trimming turns "3, x , 5" into {3, 5}; "x" fails to parse and is skipped without a warning.
    if (auto layer = env::parse_unsigned<std::uint8_t>(env::trim(piece))) path.push_back(*layer);
  }
  if (path.empty()) return std::nullopt;
  return path;
}

NetworkBoundary load_owned_networks() {
  NetworkBoundary boundary;
  const auto value = env::var("CORVELIN_OWNED_NETWORKS");
  if (!value) return boundary;
  for (auto piece : split_commas(*value)) boundary.owned_networks.emplace_back(env::trim(piece));
  return boundary;
}

// Only sigma, dos and genetic take part, each rounded to two decimals, so 2.5 prints as 2.50. A
// change to any other threshold, or one finer than the second decimal, yields no thresholds drift.
std::string thresholds_text(const DetectionSettings& settings) {
  return fmt::format("sigma={};dos={};genetic={}", text::fixed_f64(settings.sigma_threshold, 2),
                     text::fixed_f64(settings.dos_load_threshold, 2), text::fixed_f64(settings.genetic_confidence, 2));
}

ConfigSnapshot ConfigSnapshot::capture(const Config& config) {
  const auto flag = [](bool on) { return on ? "true" : "false"; };
  return ConfigSnapshot{
      .features = fmt::format(R"({{"reconnaissance":{},"threat_detection":{},"auto_defense":{},"observability":{}}})",
                              flag(config.reconnaissance), flag(config.threat_detection), flag(config.auto_defense),
                              flag(config.observability)),
      .thresholds = thresholds_text(config.detection),
      .lineage_id = config.lineage_id,
      .topology_configured = config.topology_path.has_value(),
  };
}

std::vector<ConfigDrift> ConfigSnapshot::diff(const ConfigSnapshot& first, const ConfigSnapshot& second) {
  std::vector<ConfigDrift> drifts;
  if (first.features != second.features) drifts.push_back({"features", first.features, second.features});
  if (first.lineage_id != second.lineage_id) {
    drifts.push_back({"lineage_id", text::debug_opt_str(first.lineage_id), text::debug_opt_str(second.lineage_id)});
  }
  if (first.topology_configured != second.topology_configured) {
    const auto flag = [](bool on) { return std::string(on ? "true" : "false"); };
    drifts.push_back({"topology_configured", flag(first.topology_configured), flag(second.topology_configured)});
  }
  if (first.thresholds != second.thresholds) drifts.push_back({"thresholds", first.thresholds, second.thresholds});
  return drifts;
}

}  // namespace corvelin::core

#include "common/bounds_settings.hpp"

#include <optional>

#include "common/env.hpp"
#include "common/log.hpp"
#include "common/log_targets.hpp"

namespace corvelin {

namespace {

// The variable as an unsigned decimal that fits T; the default when it is
// unset or not valid UTF-8, and after the WARN when it is anything else.
template <class T>
T setting(const char* name, T fallback) {
  const auto raw = env::var(name);
  if (!raw) return fallback;
  if (const auto value = env::parse_unsigned<T>(*raw)) return *value;
  // The logger escapes control characters of the raw value itself.
  LOG_WARN(kConfigTarget, "ignoring malformed env var {}={}, using the default {}", name, *raw, fallback);
  return fallback;
}

std::chrono::milliseconds milliseconds(const char* name, std::chrono::milliseconds fallback) {
  return std::chrono::milliseconds(setting<std::uint32_t>(name, static_cast<std::uint32_t>(fallback.count())));
}

std::optional<BoundsSettings>& installed() {
  static std::optional<BoundsSettings> settings;
  return settings;
}

}  // namespace

BoundsSettings BoundsSettings::from_env() {
  const BoundsSettings defaults;
  BoundsSettings out;
  out.message_budget_bytes = setting("CORVELIN_MESSAGE_BUDGET", defaults.message_budget_bytes);
  out.message_stall = milliseconds("CORVELIN_MESSAGE_STALL_MS", defaults.message_stall);
  out.message_deadline = milliseconds("CORVELIN_MESSAGE_DEADLINE_MS", defaults.message_deadline);
  out.audit_refusal_rate = setting("CORVELIN_AUDIT_REFUSAL_RATE", defaults.audit_refusal_rate);
  out.audit_refusal_total_rate = setting("CORVELIN_AUDIT_REFUSAL_TOTAL_RATE", defaults.audit_refusal_total_rate);
  return out;
}

const BoundsSettings& process_bounds() {
  static const BoundsSettings& settings = installed() ? *installed() : installed().emplace(BoundsSettings::from_env());
  return settings;
}

void install_process_bounds(const BoundsSettings& settings) { installed() = settings; }

}  // namespace corvelin

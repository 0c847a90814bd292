/*
 * Reads the process's message bounds and audit rates from environment variables, falling back to a
 * default-constructed BoundsSettings. A message budget below kMinMessageBudgetBytes is raised to
 * that floor with a warning. process_bounds hands out the settings installed by
 * install_process_bounds or, if none were, reads the environment once and keeps the result.
 */
#include "common/bounds_settings.hpp"

#include <optional>

#include "common/env_setting.hpp"

namespace corvelin {

namespace {

std::chrono::milliseconds milliseconds(const char* name, std::chrono::milliseconds fallback) {
  // The value is read as a 32-bit unsigned count of milliseconds, so at most about 49.7 days.
  return std::chrono::milliseconds(env::unsigned_setting<std::uint32_t>(name, static_cast<std::uint32_t>(fallback.count())));
}

// A budget too small for a usual request is raised to the floor rather than
// reset to the default: whoever set it wants memory kept small.
std::uint64_t message_budget(const char* name, std::uint64_t fallback) {
  const std::uint64_t bytes = env::unsigned_setting(name, fallback);
  if (bytes >= kMinMessageBudgetBytes) return bytes;
  LOG_WARN(kConfigTarget, "{}={} is too small for a usual request, using the floor {}", name, bytes,
           kMinMessageBudgetBytes);
  return kMinMessageBudgetBytes;
}

std::optional<BoundsSettings>& installed() {
  // Empty until install_process_bounds or the first process_bounds call fills it.
  static std::optional<BoundsSettings> settings;
  return settings;
}

}  // namespace

BoundsSettings BoundsSettings::from_env() {
  const BoundsSettings defaults;
  BoundsSettings out;
  out.message_budget_bytes = message_budget("CORVELIN_MESSAGE_BUDGET", defaults.message_budget_bytes);
  out.message_stall = milliseconds("CORVELIN_MESSAGE_STALL_MS", defaults.message_stall);
  out.message_deadline = milliseconds("CORVELIN_MESSAGE_DEADLINE_MS", defaults.message_deadline);
  out.audit_refusal_rate = env::unsigned_setting("CORVELIN_AUDIT_REFUSAL_RATE", defaults.audit_refusal_rate);
  out.audit_refusal_total_rate = env::unsigned_setting("CORVELIN_AUDIT_REFUSAL_TOTAL_RATE", defaults.audit_refusal_total_rate);
  return out;
}

const BoundsSettings& process_bounds() {
  // Bound on the first call only; later installs assign into this same engaged optional, so the
  // reference sees them.
  static const BoundsSettings& settings = installed() ? *installed() : installed().emplace(BoundsSettings::from_env());
  return settings;
}

// Installing before the first process_bounds call keeps the environment from being read at all.
void install_process_bounds(const BoundsSettings& settings) { installed() = settings; }

}  // namespace corvelin

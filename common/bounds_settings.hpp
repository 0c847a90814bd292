#pragma once
// The settings that bound what callers can make the service hold and write:
// the message budget, the stall and message deadlines, and the allowances of
// refusal audit entries. Read from the environment in one place; a value
// that is not a number of the setting's range gives the default, after one
// WARN naming the variable, its value and the default; a budget below the
// floor gives the floor, after one WARN naming both.
#include <chrono>
#include <cstdint>

namespace corvelin {

inline constexpr std::uint64_t kDefaultMessageBudgetBytes = 256ull * 1024 * 1024;
// The smallest budget taken. One usual request (a line of up to 8 KiB)
// needs far less past its connection's allowance: its read buffer, the line,
// the values it reads into (some 30 times its length for the densest shape)
// and its reply. A smaller budget would close every connection whose
// request passes 512 bytes, as its read buffer fills the allowance.
inline constexpr std::uint64_t kMinMessageBudgetBytes = 1024 * 1024;
inline constexpr std::chrono::milliseconds kDefaultMessageStall{30'000};
inline constexpr std::chrono::milliseconds kDefaultMessageDeadline{60'000};

struct BoundsSettings {
  // CORVELIN_MESSAGE_BUDGET: bytes all connections' messages and replies
  // may hold past their allowances; at least kMinMessageBudgetBytes.
  std::uint64_t message_budget_bytes = kDefaultMessageBudgetBytes;
  // CORVELIN_MESSAGE_STALL_MS: how long a started message may pause, and a
  // reply write wait for room (0: no deadline).
  std::chrono::milliseconds message_stall = kDefaultMessageStall;
  // CORVELIN_MESSAGE_DEADLINE_MS: how long a started message may take, and
  // a reply wait for room in all (0: no deadline).
  std::chrono::milliseconds message_deadline = kDefaultMessageDeadline;
  // CORVELIN_AUDIT_REFUSAL_RATE: refusal entries of one remote source a second.
  std::uint64_t audit_refusal_rate = 100;
  // CORVELIN_AUDIT_REFUSAL_TOTAL_RATE: refusal entries of all remote sources a second.
  std::uint64_t audit_refusal_total_rate = 500;

  static BoundsSettings from_env();
};

// The process's settings: those installed at start, else read from the
// environment once, on first use.
const BoundsSettings& process_bounds();
// The server's own settings, read with its configuration, for the whole
// process: called once, before the first use of process_bounds().
void install_process_bounds(const BoundsSettings& settings);

}  // namespace corvelin

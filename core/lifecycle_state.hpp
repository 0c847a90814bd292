#pragma once
// The state of the core service and the names under which it is reported:
// lower-case names in health and lifecycle answers, variant names in audit
// entries.
#include <cstdint>
#include <string_view>

namespace corvelin::core {

enum class LifecycleState : std::uint8_t { Created, Starting, Running, Stopping, Stopped, Failed };

// "created", "starting", "running", "stopping", "stopped", "failed".
std::string_view lifecycle_state_name(LifecycleState state);

// "Created", "Starting", ... as the variant is spelled.
std::string_view lifecycle_state_variant(LifecycleState state);

}  // namespace corvelin::core

/*
 * Maps each LifecycleState to its lower-case and its capitalised spelling with switches over all
 * six enumerators.
 */
#include "core/lifecycle_state.hpp"

namespace corvelin::core {

std::string_view lifecycle_state_name(LifecycleState state) {
  switch (state) {
    case LifecycleState::Created: return "created";
    case LifecycleState::Starting: return "starting";
    case LifecycleState::Running: return "running";
    case LifecycleState::Stopping: return "stopping";
    case LifecycleState::Stopped: return "stopped";
    case LifecycleState::Failed: return "failed";
  }
  // Reached only by a value outside the six enumerators, such as one cast from a stray byte, which
  // is then reported as failed.
  return "failed";
}

std::string_view lifecycle_state_variant(LifecycleState state) {
  switch (state) {
    case LifecycleState::Created: return "Created";
    case LifecycleState::Starting: return "Starting";
    case LifecycleState::Running: return "Running";
    case LifecycleState::Stopping: return "Stopping";
    case LifecycleState::Stopped: return "Stopped";
    case LifecycleState::Failed: return "Failed";
  }
  return "Failed";
}

}  // namespace corvelin::core

#pragma once
// The server's services as a test needs them: the core and the stop flag it
// names, nothing else (no verifier, no sessions, no provider).
#include <memory>
#include <utility>

#include "server/ipc/front/services.hpp"

namespace corvelin::ipc::testing {

inline std::shared_ptr<const Services> services_with(SharedCore core,
                                                     std::shared_ptr<const ShutdownFlag> stopping = nullptr) {
  auto services = std::make_shared<Services>();
  services->core = std::move(core);
  services->stopping = std::move(stopping);
  return services;
}

}  // namespace corvelin::ipc::testing

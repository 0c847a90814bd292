#include "core/observability/security_observer.hpp"

#include <utility>

#include "common/log.hpp"
#include "common/log_targets.hpp"

namespace corvelin::core {

SecurityObserver::SecurityObserver(std::shared_ptr<SecurityMetrics> metrics, bool enabled)
    : metrics_(metrics ? std::move(metrics) : std::make_shared<SecurityMetrics>()), enabled_(enabled) {}

std::expected<void, CoreError> SecurityObserver::start() const {
  if (!enabled_) {
    LOG_INFO(kObservabilityTarget, "Security observer disabled by config");
  } else {
    LOG_DEBUG(kObservabilityTarget, "Security observer starting");
  }
  return {};
}

std::expected<void, CoreError> SecurityObserver::stop() const {
  LOG_DEBUG(kObservabilityTarget, "Security observer stopping");
  return {};
}

}  // namespace corvelin::core

#include "core/observability/security_observer.hpp"

#include <utility>

#include "common/log.hpp"

namespace corvelin::core {

namespace {
constexpr const char* kTarget = "corvelin_core::observability";
}  // namespace

SecurityObserver::SecurityObserver(std::shared_ptr<SecurityMetrics> metrics, bool enabled)
    : metrics_(metrics ? std::move(metrics) : std::make_shared<SecurityMetrics>()), enabled_(enabled) {}

std::expected<void, CoreError> SecurityObserver::start() const {
  if (!enabled_) {
    LOG_INFO(kTarget, "Security observer disabled by config");
  } else {
    LOG_DEBUG(kTarget, "Security observer starting");
  }
  return {};
}

std::expected<void, CoreError> SecurityObserver::stop() const {
  LOG_DEBUG(kTarget, "Security observer stopping");
  return {};
}

}  // namespace corvelin::core

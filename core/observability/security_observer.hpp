#pragma once
// The core's observability component: it holds the shared security counters,
// through which the facade and the request handlers reach them, and the
// observability switch. Starting and stopping only log.
#include <expected>
#include <memory>

#include "core/core_error.hpp"
#include "core/observability/metrics.hpp"

namespace corvelin::core {

class SecurityObserver {
 public:
  SecurityObserver(std::shared_ptr<SecurityMetrics> metrics, bool enabled);

  // INFO "Security observer disabled by config" when switched off, else
  // DEBUG "Security observer starting". Never fails.
  std::expected<void, CoreError> start() const;
  // DEBUG "Security observer stopping", whatever the switch. Never fails.
  std::expected<void, CoreError> stop() const;

  bool enabled() const { return enabled_; }
  SecurityMetrics& metrics() const { return *metrics_; }
  const std::shared_ptr<SecurityMetrics>& metrics_handle() const { return metrics_; }

 private:
  std::shared_ptr<SecurityMetrics> metrics_;  // never null
  bool enabled_;
};

}  // namespace corvelin::core

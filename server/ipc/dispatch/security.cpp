/*
 * Answers the four security methods against the shared core. Scan and detect first check that the
 * core still runs and otherwise reply "server is stopping"; metrics and audit_log take the read
 * lock without that check. Detect, metrics and audit_log copy what they need under the lock and
 * write JSON after leaving its scope; any writer failure becomes -32603 with the writer's text.
 */
#include "server/ipc/dispatch/security.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/json_read.hpp"
#include "core/observability/audit_log.hpp"
#include "core/observability/metrics.hpp"
#include "core/records.hpp"

namespace corvelin::ipc {
namespace {

using json::Json;

// A larger limit is cut down to this, never refused.
constexpr std::uint64_t kMaxAuditLimit = 1000;

// A written result, or -32603 with the writer's own text.
JsonRpcResponse reply_with(MethodCall& call, std::expected<Json, json::JsonError> result) {
  if (!result) return call.error(-32603, result.error().display());
  return call.success(std::move(*result));
}

// The member as a non-negative integer; anything else (absent, negative,
// fractional, a string) is no value.
std::optional<std::uint64_t> u64_member(const Json& params, const char* key) {
  const auto member = params.find(key);
  // The type is checked first, so a string such as "5" or a fractional number counts as absent
  // instead of converting.
  if (member == params.end() || !member->is_number_integer()) return std::nullopt;
  auto value = json::as_u64(*member);
  return value ? std::optional(*value) : std::nullopt;
}

// Returns the first writer error and no page, so a page is written whole or not at all; with three
// entries count is 3, and latest_seq is the log's newest sequence, passed in separately.
std::expected<Json, json::JsonError> audit_page_json(const std::vector<core::AuditEntry>& entries,
                                                     std::uint64_t latest_seq) {
  Json events = Json::array();
  for (const auto& entry : entries) {
    auto written = core::audit_entry_to_json(entry);
    if (!written) return std::unexpected(std::move(written.error()));
    events.push_back(std::move(*written));
  }
  Json result = Json::object();
  result["count"] = events.size();
  result["events"] = std::move(events);
  result["latest_seq"] = latest_seq;
  return result;
}

}  // namespace

std::expected<AuditPage, std::string> read_audit_page(std::optional<Json>& params, const json::RepeatedKeys&) {
  AuditPage page;
  // Absent or non-object params give the defaults: since_seq 0, limit 100.
  if (!params || !params->is_object()) return page;
  page.since_seq = u64_member(*params, "since_seq").value_or(0);
  // For example limit 5000 gives 1000, limit 0 gives 0, and limit -1 or "10" counts as absent and
  // gives 100.
  page.limit = static_cast<std::size_t>(std::min<std::uint64_t>(u64_member(*params, "limit").value_or(page.limit),
                                                                kMaxAuditLimit));
  return page;
}

Task<JsonRpcResponse> handle_security_scan(MethodCall call) {
  auto running = co_await read_running(call.core);
  if (!running) co_return call.stopping();
  const CoreReader& locked = *running;
  // The scan and the writing of its JSON both happen while locked lives, which is to the end of
  // the coroutine.
  auto result = locked->scan();
  if (!result) co_return call.error(-32603, result.error().display());
  co_return reply_with(call, core::recon_result_to_json(*result));
}

// The entries are recorded while the read lock is held, so a stop that
// began meanwhile waits for them.
Task<JsonRpcResponse> handle_security_detect(MethodCall call) {
  std::expected<std::vector<core::Threat>, core::CoreError> threats;
  {
    auto running = co_await read_running(call.core);
    if (!running) co_return call.stopping();
    const CoreReader& locked = *running;
    threats = co_await locked->detect_and_record();
  }
  if (!threats) co_return call.error(-32603, threats.error().display());
  co_return reply_with(call, core::threats_to_json(*threats));
}

Task<JsonRpcResponse> handle_security_metrics(MethodCall call) {
  core::MetricsSnapshot snapshot;
  {
    auto locked = co_await call.core->read();
    snapshot = locked->metrics().snapshot();
  }
  co_return reply_with(call, core::security_metrics_to_json(snapshot));
}

Task<JsonRpcResponse> handle_security_audit_log(MethodCall call, Charged<AuditPage> page) {
  std::vector<core::AuditEntry> entries;
  std::uint64_t latest_seq = 0;
  {
    auto locked = co_await call.core->read();
    const auto& log = locked->audit_log();
    entries = co_await log->query_audit_events(page->since_seq, page->limit);
    latest_seq = co_await log->latest_audit_seq();
  }
  co_return reply_with(call, audit_page_json(entries, latest_seq));
}

}  // namespace corvelin::ipc

// What a request leaves written, with each allocation failing in turn, once
// and for good: a reply serialized into its charged buffer (a result value,
// the status listing written as the reply is), an audit entry and the copies
// forwarded of it. The process lives; the text is the usual one unless
// std::bad_alloc left the step; nothing stays charged; no half entry is kept.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "common/charged_buffer.hpp"
#include "common/json_dismantle.hpp"
#include "core/observability/audit_log.hpp"
#include "integrations/forwarding.hpp"
#include "oom/oom_run.hpp"
#include "server/ipc/dispatch/defense_reply.hpp"
#include "server/ipc/rpc/messages.hpp"
#include "support/dispatch_fixture.hpp"

namespace corvelin::ipc {
namespace {

using namespace corvelin::testing;
using namespace corvelin::ipc::testing;

// The reply's text as its buffer holds it; "refused" when the budget refused it.
std::string serialized(const JsonRpcResponse& response, MessageGuard& share) {
  ChargedBuffer out(&share);
  serialize_response(response, out);
  return out.refused() ? std::string("refused") : std::string(out.view());
}

class RepliesOomTest : public DispatchFixture {};

TEST_F(RepliesOomTest, RepliesAreWrittenWholeOrNotAtAll) {
  for (int i = 0; i < 5; ++i) quarantine(fmt::format("192.0.2.{}", 10 + i));
  CountedShare counted;
  const auto nothing_held = [&](std::size_t n, AllocationFailure mode) { counted.expect_all_given_back(n, mode); };

  json::Json items = json::Json::array();
  for (int i = 0; i < 30; ++i) items.push_back(json::Json{{"n", i}, {"text", fmt::format("item \"{}\"\n", i)}});
  const JsonRpcResponse result_reply = JsonRpcResponse::success(json::Json("an id"), std::move(items));
  const JsonRpcResponse error_reply = JsonRpcResponse::error(json::Json(7), -32602, "a message\twith escapes");
  const core::DefenseStatus status = (*core_->try_read())->defense_status();

  const auto result_text = [&] { return serialized(result_reply, counted.share); };
  const auto error_text = [&] { return serialized(error_reply, counted.share); };
  // The listing is made from the map's records and written as the reply is.
  const auto listing = [&] {
    return serialized(JsonRpcResponse::written(json::Json(3), defense_status_text(status)), counted.share);
  };
  report_allocations("result reply", expect_usual_or_out_of_memory("result reply", result_text, nothing_held));
  report_allocations("error reply", expect_usual_or_out_of_memory("error reply", error_text, nothing_held));
  report_allocations("status listing", expect_usual_or_out_of_memory("status listing", listing, nothing_held));
}

TEST(AuditOom, EntriesAreKeptWholeOrNotAtAllAndForwardedWhole) {
  const auto log = core::SecurityAuditLog::create(64);
  core::AuditEntry entry;
  entry.seq = 12;
  entry.timestamp = WallTime{1700000000, 5};
  entry.severity = core::AuditSeverity::Warn;
  entry.category = core::AuditCategory::ThreatDetection;
  entry.event = core::audit_events::ThreatDetected("t-1", "port_scan", "high", "198.51.100.7");
  entry.correlation_id = "c-1";

  const auto latest = [&] { return run_here(log->latest_audit_seq()); };
  // What the log's newest sequence number is after a record: the usual one
  // runs first, and again after each attempt.
  std::uint64_t recorded = latest() + 1;
  const auto record = [&] {
    core::AuditEvent event = core::audit_events::GateRejection("defense.quarantine", "remote");
    log->record_audit_event(std::move(event), core::AuditSeverity::Warn, core::AuditCategory::MethodGate);
    return std::string("recorded");
  };
  // An entry is kept whole, once, or not at all: the log's newest entry is
  // the one made, as it was given.
  const auto entry_kept = [&](std::size_t n, AllocationFailure mode) {
    const std::uint64_t now = latest();
    EXPECT_TRUE(now == recorded || now == recorded + 1) << "allocation " << n << ", " << allocation_failure_name(mode);
    const auto newest = run_here(log->query_audit_events(now - 1, 1));
    ASSERT_EQ(newest.size(), 1u);
    EXPECT_EQ(core::audit_event_name(newest[0].event), "GateRejection");
    recorded = now + 1;  // the usual record after the attempt
  };
  const auto forwarded = [&] {
    auto written = core::audit_entry_to_json(entry);
    if (!written) return "fault: " + written.error().display();
    const json::Owned as_json = std::move(*written);
    const json::Owned dag = integrations::dag_event_params(entry);
    const json::Owned braid = integrations::braid_create_params(entry);
    return json::to_compact(*as_json) + json::to_compact(*dag) + json::to_compact(*braid);
  };
  report_allocations("audit entry", expect_usual_or_out_of_memory("audit entry", record, entry_kept));
  report_allocations("forwarded copy",
                     expect_usual_or_out_of_memory("forwarded copy", forwarded, [](std::size_t, AllocationFailure) {}));
}

}  // namespace
}  // namespace corvelin::ipc

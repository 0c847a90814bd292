// What a call holds is counted against its connection's share of the
// message budget from the parse to the written reply: while it waits, only
// what its route's reader kept of params and its id; once answered, what
// its reply holds; and a large status reply is written from the quarantine
// map's records into the reply's text, never built whole as a value.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <malloc.h>

#include <chrono>
#include <future>
#include <iostream>
#include <string>
#include <string_view>
#include <utility>

#include "common/charged_buffer.hpp"
#include "common/message_budget.hpp"
#include "core/defense/quarantine_file.hpp"
#include "support/dispatch_fixture.hpp"
#include "support/eventually.hpp"
#include "support/process_memory.hpp"
#include "support/quarantine_seed.hpp"
#include "support/temp_dir.hpp"

namespace corvelin::ipc {
namespace {

using namespace corvelin::ipc::testing;
using corvelin::testing::memory_kib;

class CallMemoryTest : public DispatchFixture {
 protected:
  // A call from the Unix socket in enforced mode, with the caller's token:
  // the front admits it without a wait or an audit entry of its own.
  static ConnectionContext enforced() {
    ConnectionContext ctx;
    ctx.mode = AuthMode::Enforced;
    return ctx;
  }
};

struct WaitCase {
  const char* method;
  std::string members;  // of params, beside the token and the pad
  std::size_t kept;     // what is counted while the call waits, within 2 KiB
  std::string id = "1";
};

// A call that waits (here on the core's lock, held elsewhere) holds only
// what its route's reader kept of params, and its id, and those count
// against the budget while it waits: the rest of the parsed request, and
// its charge, go before the handler runs. Every method that takes the
// core's lock is here.
TEST_F(CallMemoryTest, ACallThatWaitsHoldsAndCountsWhatItKept) {
  std::string pad = "[{}";
  for (int i = 0; i < 100000; ++i) pad += ",{}";
  pad += "]";
  // Every params holds the pad too, which goes before the wait.
  const std::string token = fmt::format(R"("_auth":{{"token":"{}"}},"pad":{})", kToken, pad);
  const std::string text(3000, 'r');
  const std::string long_id(900, 'i');
  const std::string source(core::kMaxQuarantineSourceBytes, 's');
  std::string ports = "[80";
  for (int i = 1; i < 1000; ++i) ports += ",80";
  ports += "]";
  const std::string observation = fmt::format(
      R"("connection_rate":1,"traffic_volume":2,"ports_accessed":{},"timestamp":[1700000000,0])", ports);
  const std::string threat = fmt::format(
      R"("id":"t-7","threat_type":{{"IntrusionAttempt":{{"attack_type":"scan","signature":"syn"}}}},)"
      R"("severity":"High","source":"10.0.0.9","target":"corvelin","detected_at":[1700000000,0],)"
      R"("description":"{}","confidence":0.9)",
      text);
  const WaitCase cases[] = {
      {"health.readiness", "", 0},
      {"health.check", "", 0},
      {"lifecycle.state", "", 0},
      {"lifecycle.status", "", 0},
      {"security.scan", "", 0},
      {"security.detect", "", 0},
      {"security.metrics", "", 0},
      {"security.audit_log", R"("since_seq":0,"limit":5)", 0},
      {"security.respond", threat, text.size()},
      {"response.evaluate", threat, text.size()},
      {"threat.report", "", 0},
      {"defense.status", "", 0},
      {"defense.status", "", long_id.size(), "\"" + long_id + "\""},
      {"defense.quarantine", R"("source":"10.9.9.9")", 0},
      {"defense.quarantine", fmt::format(R"("source":"10.9.9.8","reason":"{}","threat_id":"{}")", text, long_id),
       text.size() + long_id.size()},
      {"defense.release", fmt::format(R"("source":"{}")", source), source.size()},
      {"baseline.observe", observation, 2000},
      {"baseline.query", "", 0},
      {"baseline.anomaly", observation, 2000},
      {"baseline.reset", R"("reseed":true)", 0},
      {"security.advisory", fmt::format(R"("source":"{}")", source), source.size()},
      {"metadata.analyze", fmt::format(R"("topic":"t","key":"k","origin_gate":"g","payload":"{}")", text),
       text.size()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} {}", c.method, c.members.substr(0, 40)));
    const std::string line =
        fmt::format(R"({{"jsonrpc":"2.0","method":"{}","params":{{{}{}{}}},"id":{}}})", c.method, token,
                    c.members.empty() ? "" : ",", c.members, c.id);
    MessageBudget budget(1 << 30);
    MessageGuard share(budget);
    // The connection's allowance is taken already: whatever the call holds
    // more is the budget's, which this thread may read while the call runs.
    ChargedBuffer allowance(&share);
    ASSERT_TRUE(allowance.reserve(kConnectionAllowanceBytes));
    auto request = parse_request(line, &share);
    ASSERT_TRUE(request.has_value());
    EXPECT_GT(budget.held(), 4u << 20);
    auto locked = core_->try_write();
    ASSERT_TRUE(locked.has_value());
    const ConnectionContext ctx = enforced();  // outlives the call, which reads it
    auto reply =
        asio::co_spawn(runner_.executor(), dispatch_request(services(), std::move(*request), ctx), asio::use_future);
    EXPECT_TRUE(corvelin::testing::eventually([&] {
      const std::size_t held = budget.held();
      return held >= c.kept && held < c.kept + 2048;
    })) << budget.held();
    EXPECT_EQ(reply.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
    locked.reset();
    std::string out;
    serialize_response(reply.get(), out);
    EXPECT_NE(out.find(R"("result")"), std::string::npos) << out.substr(0, 300);
    allowance.release();
    EXPECT_EQ(share.held(), 0u);
  }
}

// What a reply holds (its id, its result or error text, the list of the
// quarantine map's records) counts against the connection's share from the
// handler's answer until the reply is written, and goes with it.
TEST_F(CallMemoryTest, AReplyCountsWhatItHoldsUntilItIsWritten) {
  corvelin::testing::seed_quarantine_file(dir_.path(), 4096);
  rebuild_core(core::Config{}, true);
  const std::string large(1 << 20, 'b');
  struct Case {
    const char* name;
    std::string line;
    std::size_t held;  // what the reply holds at least
  };
  const Case cases[] = {
      {"a result that echoes a text", request_line("metadata.analyze",
                                                  fmt::format(R"({{"topic":"t","key":"k","origin_gate":"{}"}})", large)),
       large.size()},
      {"an error that quotes the params", request_line("security.respond", "\"" + large + "\""), large.size()},
      {"an id", fmt::format(R"({{"jsonrpc":"2.0","method":"health.liveness","id":"{}"}})", large), large.size()},
      {"the map's records", request_line("defense.status"), 4096 * sizeof(core::QuarantineView::value_type)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MessageBudget budget(1 << 30);
    MessageGuard share(budget);
    auto request = parse_request(c.line, &share);
    ASSERT_TRUE(request.has_value());
    auto reply = runner_.run(dispatch_request(services(), std::move(*request), enforced()));
    EXPECT_GE(share.held(), c.held);
    EXPECT_LT(share.held(), c.held + 16 * 1024);
    ChargedBuffer text(&share);
    serialize_response(reply, text);
    EXPECT_FALSE(text.refused());
    EXPECT_GT(text.size(), c.held / 2);
    { const JsonRpcResponse written = std::move(reply); }
    EXPECT_EQ(share.held(), text.charged());
  }
}

// A map of `count` records whose reasons are `reason_bytes` long, written
// as the service writes its file.
void seed_long_reasons(const std::filesystem::path& data_dir, std::size_t count, std::size_t reason_bytes) {
  core::QuarantineMap map;
  for (std::size_t i = 0; i < count; ++i) {
    std::string source = corvelin::testing::seed_source(i);
    map.emplace(source, core::QuarantineRecord{source, WallTime{1700000000, 0}, std::string(reason_bytes, 'r'), "t"});
  }
  corvelin::testing::write_file(data_dir / "quarantine.json", core::quarantine_map_to_text(map).value());
}

// A full store's status is written from the map's records into the reply's
// text as it grows, the text asked for at once: the process grows by about
// the text when the budget affords it, and by nothing when the budget
// refuses it; no copy of the map is made first.
TEST_F(CallMemoryTest, AFullStoresStatusIsWrittenWithoutACopyOfTheMap) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // A sanitizer's allocator keeps freed blocks and shadows each byte used:
  // resident memory no longer shows what the code holds.
  GTEST_SKIP() << "needs the plain allocator";
#endif
  // Large blocks go back to the system once freed, so resident memory shows
  // what the code holds rather than what the allocator keeps.
  mallopt(M_MMAP_THRESHOLD, 128 * 1024);
  seed_long_reasons(dir_.path(), core::kMaxQuarantineEntries, 2000);
  rebuild_core(core::Config{}, true);
  constexpr std::size_t kRefusingBudget = 8 << 20;
  for (const char* method : {"defense.status", "threat.report"}) {
    for (const std::size_t limit : {std::size_t{1} << 30, kRefusingBudget}) {
      SCOPED_TRACE(fmt::format("{} under a budget of {} bytes", method, limit));
      MessageBudget budget(limit);
      MessageGuard share(budget);
      ChargedBuffer text(&share);
      // What earlier cases freed goes back to the system, so that this case
      // cannot grow into it unseen.
      malloc_trim(0);
      const long before = memory_kib("VmRSS");
      corvelin::testing::reset_peak_memory();
      {
        auto request = parse_request(request_line(method), &share);
        ASSERT_TRUE(request.has_value());
        auto reply = runner_.run(dispatch_request(services(), std::move(*request), enforced()));
        serialize_response(reply, text);
      }
      const long peak = memory_kib("VmHWM") - before;
      std::cout << method << ", budget " << limit << ": reply " << text.size() << " bytes, peak " << peak
                << " KiB\n";
      if (limit == kRefusingBudget) {
        EXPECT_TRUE(text.refused());
        EXPECT_LT(peak, 2048);
      } else {
        ASSERT_FALSE(text.refused());
        EXPECT_GT(text.size(), core::kMaxQuarantineEntries * 2000);
        EXPECT_LT(peak, static_cast<long>(text.size() / 1024) + 4096);
      }
      text.release();
    }
  }
}

}  // namespace
}  // namespace corvelin::ipc

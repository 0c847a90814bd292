// A sealed request's whole cycle (the frame read and opened, the line
// answered, the reply sealed and written) with each allocation of the worker
// failing in turn, once and for good: the process lives, the reply is the
// usual one, -32603, or none (the connection ends), nothing stays charged,
// and the next connection is served as usual.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>

#include "oom/oom_run.hpp"
#include "server/ipc/jsonrpc/line_handler.hpp"
#include "server/ipc/zarn/sealed_framing.hpp"
#include "support/budget_charge_access.hpp"
#include "support/dispatch_fixture.hpp"
#include "support/sealed_peer.hpp"
#include "support/stream_pair.hpp"

namespace corvelin::ipc {
namespace {

using namespace corvelin::testing;
using namespace corvelin::ipc::testing;

class SealedOomTest : public DispatchFixture {
 protected:
  struct SealedRun {
    StepEnd end;
    std::optional<std::string> reply;  // none: the connection ended unanswered
    std::size_t held_after = 0;        // what the connection's share still held once the framing went
  };

  // One sealed request on a connection of its own, its worker's nth
  // allocation failing in `mode` (0: none) from the frame's read to the
  // reply's write.
  SealedRun run_sealed(const std::string& line, std::size_t n, AllocationFailure mode) {
    auto [stream, peer] = stream_pair(runner_.executor());
    MessageBudget budget(std::uint64_t{1} << 30);
    MessageGuardAccess::count_against(*stream.message_guard(), budget);
    EXPECT_TRUE(peer.send(client_frame(line)));
    auto cycle = [](ConnectionStream& connection, const Services& services, std::size_t nth,
                    AllocationFailure how) -> Task<StepEnd> {
      std::optional<SealedFraming> framing;
      framing.emplace(connection, test_keys());
      const ConnectionContext ctx;
      co_return co_await run_failing(nth, how, [&]() -> Task<bool> {
        const auto next = co_await framing->next_request();
        if (next.status != RequestFraming::Status::Request) co_return false;
        const LineOutcome outcome = co_await handle_single_request(framing->request(), services, ctx,
                                                                   framing->replies(), ConnectionFraming::Sealed);
        const bool finished = outcome.go_on && co_await framing->replies().finish();
        framing.reset();
        co_return finished;
      });
    };
    SealedRun run;
    run.end = runner_.run(cycle(stream, services_, n, mode));
    run.held_after = stream.message_guard()->held();
    EXPECT_EQ(budget.held(), 0u);
    { [[maybe_unused]] const ConnectionStream closed = std::move(stream); }
    run.reply = read_sealed(peer);
    return run;
  }
};

TEST_F(SealedOomTest, SealedRequestsSurviveEveryFailure) {
  const struct {
    const char* name;
    std::string line;
  } cases[] = {
      {"sealed liveness",
       R"({"jsonrpc":"2.0","method":"health.liveness","params":{"a":[1,2,[3,4]],"b":{"c":"d"}},"id":1})"},
      {"sealed status", R"({"jsonrpc":"2.0","method":"defense.status","id":2})"},
  };
  for (int i = 0; i < 4; ++i) quarantine(fmt::format("198.51.100.{}", i));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto usual = run_sealed(c.line, 0, AllocationFailure::Transient).reply;
    ASSERT_TRUE(usual.has_value());
    const std::string internal = R"({"jsonrpc":"2.0","error":{"code":-32603,)";
    const auto made = fail_each_allocation_both_ways(c.name, [&](std::size_t n, AllocationFailure mode) {
      const SealedRun run = run_sealed(c.line, n, mode);
      const std::string at = fmt::format("allocation {}, {}", n, allocation_failure_name(mode));
      EXPECT_EQ(run.held_after, 0u) << at;
      if (run.reply) {
        EXPECT_TRUE(*run.reply == *usual || run.reply->starts_with(internal))
            << at << ": " << *run.reply;
      } else {
        EXPECT_TRUE(run.end.out_of_memory || run.end.closed) << at;
      }
      EXPECT_EQ(run_sealed(c.line, 0, AllocationFailure::Transient).reply, usual) << "after " << at;
    });
    EXPECT_GT(made.transient, 0u);
    report_allocations(c.name, made);
  }
}

}  // namespace
}  // namespace corvelin::ipc

// Binary RPC requests through the real channel (frames read, decoded,
// answered from the core, encoded and written) with each allocation of the
// worker failing in turn, once and for good: the process lives, each answer
// is the usual one or an error answer, in order, until the connection ends,
// nothing stays charged, and the next connection is served as usual.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "oom/oom_run.hpp"
#include "server/ipc/binrpc/channel.hpp"
#include "support/binrpc_wire.hpp"
#include "support/budget_charge_access.hpp"
#include "support/dispatch_fixture.hpp"
#include "support/frame_bytes.hpp"
#include "support/stream_pair.hpp"

namespace corvelin::ipc {
namespace {

using namespace corvelin::testing;
using namespace corvelin::ipc::testing;

class BinaryRpcOomTest : public DispatchFixture {
 protected:
  struct ChannelRun {
    StepEnd end;
    std::vector<std::string> answers;  // payloads, in the order they came
  };

  // `requests` sent at once and the input ended; the channel serves them on
  // the worker, its nth allocation failing in `mode` (0: none), to the end.
  ChannelRun run_channel(const std::string& requests, std::size_t n, AllocationFailure mode) {
    auto [stream, peer] = stream_pair(runner_.executor());
    MessageBudget budget(std::uint64_t{1} << 30);
    MessageGuardAccess::count_against(*stream.message_guard(), budget);
    EXPECT_TRUE(peer.send(requests));
    peer.finish();
    auto services = std::make_shared<const Services>(services_);
    auto serve = [](ConnectionStream connection, std::shared_ptr<const Services> shared, std::size_t nth,
                    AllocationFailure how) -> Task<StepEnd> {
      std::optional<ConnectionStream> owned(std::move(connection));
      co_return co_await run_failing(nth, how, [&]() -> Task<bool> {
        co_await serve_binary_rpc_connection(std::move(*owned), std::move(shared), std::nullopt);
        co_return true;
      });
    };
    ChannelRun run;
    run.end = runner_.run(serve(std::move(stream), std::move(services), n, mode));
    EXPECT_EQ(budget.held(), 0u);
    while (auto payload = read_frame_from(peer)) run.answers.push_back(std::move(*payload));
    return run;
  }
};

TEST_F(BinaryRpcOomTest, RequestsSurviveEveryFailure) {
  for (int i = 0; i < 4; ++i) quarantine(fmt::format("203.0.113.{}", i));
  using core::CorvelinRpcRequest;
  std::string requests;
  std::uint64_t id = 1;
  for (const auto r : {CorvelinRpcRequest::health_liveness, CorvelinRpcRequest::health_check,
                       CorvelinRpcRequest::capabilities_list, CorvelinRpcRequest::defense_status,
                       CorvelinRpcRequest::security_metrics}) {
    requests += frame(request_payload(id++, static_cast<std::uint64_t>(r)));
  }
  // A payload that does not decode ends the connection after the others.
  requests += frame("\x07");
  const auto usual = run_channel(requests, 0, AllocationFailure::Transient).answers;
  ASSERT_EQ(usual.size(), 5u);
  const auto made = fail_each_allocation_both_ways("binary requests", [&](std::size_t n, AllocationFailure mode) {
    const ChannelRun run = run_channel(requests, n, mode);
    const std::string at = fmt::format("allocation {}, {}", n, allocation_failure_name(mode));
    ASSERT_LE(run.answers.size(), usual.size()) << at;
    for (std::size_t i = 0; i < run.answers.size(); ++i) {
      if (run.answers[i] == usual[i]) continue;
      const auto answer = decode_response(run.answers[i]);
      EXPECT_TRUE(answer && answer->request_id == i + 1 && !answer->message.has_value()) << at << ", answer " << i;
    }
    EXPECT_EQ(run_channel(requests, 0, AllocationFailure::Transient).answers, usual) << "after " << at;
  });
  EXPECT_GT(made.transient, 0u);
  report_allocations("binary requests", made);
}

}  // namespace
}  // namespace corvelin::ipc

/*
 * Tests the ZARN provider client: when the client handshake flag is on, whether a call returns the
 * peer's result or a Provider error, and when a TCP endpoint sends the family seed in clear. A
 * fixture clears the environment variables that the strict-mode and seed rules read. It drives
 * each call_provider coroutine to completion on a TaskRunner, against a fake peer on a Unix socket
 * in a temporary directory. The tests then set those variables case by case, script the peer's
 * replies, and check the error text and the captured logs.
 */
#include "server/ipc/zarn/provider.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "common/json_read.hpp"
#include "common/runtime.hpp"
#include "support/fake_peer.hpp"
#include "support/log_capture.hpp"
#include "support/scoped_env.hpp"
#include "support/task_runner.hpp"
#include "support/temp_dir.hpp"

namespace corvelin::ipc::zarn {
namespace {

using integrations::TransportEndpoint;
using json::Json;
using corvelin::testing::FakePeer;
using Reply = FakePeer::Reply;

// Every variable the strict-mode and family-seed rules read, cleared.
class ProviderTest : public ::testing::Test {
 protected:
  // Unsets all five variables first, so the runner's own environment cannot turn on strict mode or
  // supply a seed for a case that expects neither.
  ProviderTest() {
    for (auto* v : {&require_, &strict_, &zarn_seed_, &seed_, &tess_seed_}) v->unset();
  }

  // Blocks until the provider coroutine finishes, so each test reads a finished std::expected in
  // order.
  std::expected<Json, TransportError> call(TransportEndpoint endpoint, std::string method, Json params) {
    return runner_.run(call_provider(std::move(endpoint), std::move(method), std::move(params)));
  }
  // Each test gets its own socket path inside its own TempDir, so tests cannot reach each other's
  // peers.
  std::unique_ptr<FakePeer> peer() { return FakePeer::unix_socket((dir_.path() / "provider.sock").string()); }

  corvelin::testing::ScopedEnv require_{"VARNHOLD_UDS_REQUIRE_ZARN"}, strict_{"ZARN_STRICT_MODE"};
  corvelin::testing::ScopedEnv zarn_seed_{"ZARN_FAMILY_SEED"}, seed_{"FAMILY_SEED"}, tess_seed_{"TESSALINE_FAMILY_SEED"};
  corvelin::testing::TempDir dir_;
  corvelin::testing::TaskRunner runner_;
};

// Only the exact value "1" turns strict mode on ("true" does not), and the seed must also be
// present and not blank.
TEST_F(ProviderTest, HandshakeFlagNeedsStrictModeAndASeed) {
  struct Case {
    const char* strict;
    const char* seed;
    bool flag;
  };
  const Case cases[] = {
      {nullptr, "family-seed", false},  // strict mode off: the seed plays no part
      {"1", nullptr, false},
      {"1", "   ", false},  // a blank seed is no seed
      {"1", "family-seed", true},
      {"true", "family-seed", false},
  };
  // A null pointer in the table stands for the variable being off, as the first case shows.
  for (const auto& c : cases) {
    strict_.set(c.strict);
    seed_.set(c.seed);
    // Prints "-" for a null value so a failing case still shows which row it was.
    EXPECT_EQ(provider_call_handshake_flag(), c.flag) << (c.strict ? c.strict : "-") << " " << (c.seed ? c.seed : "-");
  }
}

TEST_F(ProviderTest, ReturnsTheResultAndRunsTheClientHandshakeWhenStrict) {
  auto p = peer();
  // The reply lists "verified" before "session_id", but the expected compact text puts session_id
  // first, so the check relies on to_compact's key order.
  p->answer("zarn.server.verify", Reply::result(*json::parse_strict(R"({"verified":true,"session_id":"S"})")));
  auto plain = call(p->endpoint(), "zarn.server.verify", *json::parse_strict(R"({"response":"R"})"));
  ASSERT_TRUE(plain.has_value()) << plain.error().display();
  EXPECT_EQ(json::to_compact(*plain), R"({"session_id":"S","verified":true})");
  // The params reach the peer unchanged, wrapped as the request's "params" member.
  EXPECT_EQ(json::to_compact(p->received().back()["params"]), R"({"response":"R"})");

  // A strict peer is reached only through the client handshake.
  p->require_handshake("family-seed-strict");
  // With strict mode still off, no handshake is sent, so the peer that requires one refuses the
  // call.
  auto refused = call(p->endpoint(), "zarn.server.verify", Json::object());
  EXPECT_FALSE(refused.has_value());
  strict_.set("1");
  // The seed matches the one passed to require_handshake; any other seed would leave the peer
  // refusing.
  seed_.set("family-seed-strict");
  auto strict = call(p->endpoint(), "zarn.server.verify", Json::object());
  ASSERT_TRUE(strict.has_value()) << strict.error().display();
  EXPECT_FALSE(p->handshake_lines().empty());
}

TEST_F(ProviderTest, FailuresNameTheEndpointAndTheClientError) {
  // Captures down to trace level, so the final check sees every line the failing calls log.
  corvelin::testing::LogCapture logs("corvelin=trace");
  auto p = peer();
  p->answer("zarn.server.create_session", Reply::null_result());
  p->answer("zarn.server.verify", Reply::error(-32000, "boom"));
  const std::string where = p->endpoint().debug();
  // The same params, with a seed inside, go to every call, so the secret checks at the end cover
  // each failure path.
  const Json secret = *json::parse_strict(R"({"family_seed":"do-not-print-this-seed"})");
  struct Case {
    TransportEndpoint endpoint;
    std::string method;
    std::string error;
  };
  const std::vector<Case> cases = {
      {p->endpoint(), "zarn.server.create_session", "provider: " + where + ": parse: null result"},
      {p->endpoint(), "zarn.server.verify", "provider: " + where + ": rpc -32000: boom"},
  };
  for (const auto& c : cases) {
    auto r = call(c.endpoint, c.method, secret);
    ASSERT_FALSE(r.has_value()) << c.method;
    // A null result and an RPC error alike come back as Provider errors, prefixed with the
    // endpoint's debug text.
    EXPECT_EQ(r.error().kind(), TransportError::Kind::Provider);
    EXPECT_EQ(r.error().display(), c.error);
  }
  // A mesh relay fails at once, with the client's refusal of that kind.
  const auto relay = TransportEndpoint::mesh_relay("peer", "zarn");
  // No peer is needed here; the relay endpoint fails before any I/O.
  auto r = call(relay, "zarn.server.create_session", secret);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().display(),
            "provider: " + relay.debug() + ": io: mesh_relay transport not yet implemented (peer=peer, cap=zarn)");
  // The params (the seed among them) appear in no error and no log line.
  EXPECT_EQ(r.error().display().find("do-not-print"), std::string::npos);
  // Every captured line is checked, so a leak from any log level fails the test.
  for (const auto& line : logs.lines()) EXPECT_EQ(line.find("do-not-print"), std::string::npos) << line;
}

TEST(SeedInClear, WarnsOnceForTcpToAHostThatIsNotLoopback) {
  struct Case {
    TransportEndpoint endpoint;
    bool in_clear;
  };
  const std::vector<Case> cases = {
      {TransportEndpoint::uds("/run/zarn.sock"), false},
      {TransportEndpoint::tcp("127.0.0.1", 7000), false},
      {TransportEndpoint::tcp("127.8.9.10", 7000), false},
      {TransportEndpoint::tcp("::1", 7000), false},
      {TransportEndpoint::tcp("[::1]", 7000), false},
      {TransportEndpoint::tcp("LocalHost", 7000), false},
      {TransportEndpoint::tcp("10.0.0.5", 7000), true},
      {TransportEndpoint::tcp("provider.example", 7000), true},
      {TransportEndpoint::tcp("", 7000), true},
      {TransportEndpoint::mesh_relay("peer", "zarn"), false},
  };
  for (const auto& c : cases) {
    // A fresh capture per case makes the warning count apply to this endpoint alone.
    corvelin::testing::LogCapture logs("corvelin=debug");
    EXPECT_EQ(seed_travels_in_clear(c.endpoint), c.in_clear) << c.endpoint.debug();
    warn_if_seed_travels_in_clear(c.endpoint);
    const auto warnings = logs.messages("WARN", "corvelin::ipc::transport::zarn");
    EXPECT_EQ(warnings.size(), c.in_clear ? 1u : 0u) << c.endpoint.debug();
    // The guard keeps a failed count check from indexing an empty vector.
    if (c.in_clear && !warnings.empty()) {
      EXPECT_EQ(warnings[0], "ZARN provider " + c.endpoint.debug() +
                                 " is reached over TCP to a host that is not loopback — the family seed travels to "
                                 "it in clear text");
    }
  }
}

}  // namespace
}  // namespace corvelin::ipc::zarn

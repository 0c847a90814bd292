/*
 * Tests the startup tasks that register with a discovery service and announce to the peer found by
 * cadmor_api_endpoint. It covers how each endpoint is found from settings and from files in a
 * socket directory owned by the test, how the timeout setting is parsed, the exact JSON-RPC line
 * each task sends, and the single log line each outcome leaves. Every setting read is held by a
 * ScopedEnv and unset in SetUp, so each test starts from a known environment. FakePeer answers a
 * method with a scripted reply over a Unix socket or TCP and records what arrived.
 */
#include "server/ipc/registration.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/runtime.hpp"
#include "server/ipc/front/catalogue.hpp"
#include "server/ipc/ipc_env.hpp"
#include "support/fake_peer.hpp"
#include "support/log_capture.hpp"
#include "support/scoped_env.hpp"
#include "support/task_runner.hpp"
#include "support/temp_dir.hpp"

namespace corvelin::ipc {
namespace {

using namespace std::chrono_literals;
using corvelin::testing::FakePeer;
using corvelin::testing::LogCapture;
using corvelin::testing::ScopedEnv;
using corvelin::testing::TempDir;
using integrations::TransportEndpoint;

// Log target whose lines logged() extracts; lines of other targets are ignored.
constexpr auto kTarget = "corvelin::ipc::registration";
// Sent by both calls in this order; its eleven entries match the '11 capabilities' of the announce
// log line.
constexpr auto kCapabilities =
    R"(["security","health","defense","baseline","response","threat","auth","lifecycle","method_gate","zarn","metadata"])";

// Expected announce 'methods' array: a comma goes before every name but the first, since
// out.size() > 1 is false only while out is still just '['.
std::string methods_json() {
  std::string out = "[";
  for (auto name : METHOD_TABLE) out += fmt::format("{}\"{}\"", out.size() > 1 ? "," : "", name);
  return out + "]";
}

// Every setting the two tasks read, unset except the socket directory, which
// points at a directory of the test's own.
class RegistrationTest : public ::testing::Test {
 protected:
  // Unsetting every setting keeps the process environment from steering a case; only the socket
  // directory is set, to dir_.
  void SetUp() override {
    for (auto* var : {&transport_, &endpoint_, &socket_, &family_, &cadmor_, &timeout_}) var->unset();
    socket_dir_.set(dir_.path().c_str());
  }

  std::string path_of(std::string_view file) const { return (dir_.path() / file).string(); }
  // An empty file is enough: the lookups below pick a path when something exists there, even with
  // no listener, as the refusing-peer test relies on.
  std::string make_file(std::string_view file) const {
    corvelin::testing::write_file(path_of(file), "");
    return path_of(file);
  }

  // The messages of the registration target, each prefixed with its level.
  static std::vector<std::string> logged(const LogCapture& logs) {
    std::vector<std::string> out;
    for (const auto& body : logs.bodies()) {
      // Text before ' target: ' is kept as the level, so a body 'INFO corvelin::ipc::registration:
      // x' becomes 'INFO x'.
      const auto marker = fmt::format(" {}: ", kTarget);
      const auto pos = body.find(marker);
      if (pos != std::string::npos) out.push_back(body.substr(0, pos) + " " + body.substr(pos + marker.size()));
    }
    return out;
  }

  TempDir dir_;
  // Points the default file names discovery.sock, discovery-<family>.sock and cadmor-api.sock at
  // dir_.
  ScopedEnv socket_dir_{"TESSALINE_SOCKET_DIR"};
  ScopedEnv transport_{"DISCOVERY_TRANSPORT"};
  ScopedEnv endpoint_{"DISCOVERY_ENDPOINT"};
  ScopedEnv socket_{"DISCOVERY_SOCKET"};
  ScopedEnv family_{"FAMILY_ID"};
  ScopedEnv cadmor_{"CADMOR_API_SOCKET"};
  // Whole seconds: unset gives 3, and the 1-second case makes two calls take at least 2 s.
  ScopedEnv timeout_{"CORVELIN_REGISTRATION_TIMEOUT"};
  corvelin::testing::TaskRunner runner_;
};

// Precedence the cases trace: DISCOVERY_TRANSPORT as JSON, then DISCOVERY_ENDPOINT as host:port
// with an optional scheme, then an existing DISCOVERY_SOCKET file, then discovery-<family>.sock,
// then discovery.sock. A value that fails to parse or a file that is absent passes on to the next
// step rather than ending the lookup.
TEST_F(RegistrationTest, DiscoveryEndpointLookupOrder) {
  struct Case {
    const char* name;
    const char* transport;
    const char* endpoint;
    const char* socket;  // a file name in the test directory
    const char* family;
    std::vector<const char*> files;
    std::optional<std::string> want_file;  // Uds at this file of the test directory
    std::optional<TransportEndpoint> want_other = std::nullopt;
  };
  // The family file is skipped for 'default' and for an empty family even when it exists, and the
  // family is used untrimmed; with no usable setting and no file the result is none.
  const Case cases[] = {
      {"transport first", R"({"transport":"tcp","host":"h","port":1})", "e:2", "s.sock", nullptr, {"s.sock"},
       std::nullopt, TransportEndpoint::tcp("h", 1)},
      {"mesh relay is used", R"({"transport":"mesh_relay","peer_id":"p","capability":"c"})", nullptr, nullptr,
       nullptr, {"discovery.sock"}, std::nullopt, TransportEndpoint::mesh_relay("p", "c")},
      {"endpoint next", "not json", "http://e:2", "s.sock", nullptr, {"s.sock"}, std::nullopt,
       TransportEndpoint::tcp("e", 2)},
      {"unparsable endpoint goes on", nullptr, "nocolon", "s.sock", nullptr, {"s.sock", "discovery.sock"}, "s.sock"},
      {"empty endpoint goes on", nullptr, "", nullptr, nullptr, {"discovery.sock"}, "discovery.sock"},
      {"missing socket goes on", nullptr, nullptr, "s.sock", "blue", {"discovery-blue.sock", "discovery.sock"},
       "discovery-blue.sock"},
      {"family file missing", nullptr, nullptr, nullptr, "blue", {"discovery.sock"}, "discovery.sock"},
      {"default family", nullptr, nullptr, nullptr, "default", {"discovery-default.sock", "discovery.sock"},
       "discovery.sock"},
      {"empty family", nullptr, nullptr, nullptr, "", {"discovery-.sock", "discovery.sock"}, "discovery.sock"},
      {"family used untrimmed", nullptr, nullptr, nullptr, " blue", {"discovery- blue.sock"}, "discovery- blue.sock"},
      {"nothing", nullptr, "nocolon", "s.sock", "blue", {}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Recreating the directory per case keeps one case's files from satisfying the next.
    std::filesystem::remove_all(dir_.path());
    std::filesystem::create_directory(dir_.path());
    for (auto* f : c.files) make_file(f);
    transport_.set(c.transport);
    endpoint_.set(c.endpoint);
    // An absolute path into dir_, so the 'missing socket' case names a file never created.
    socket_.set(c.socket ? path_of(c.socket).c_str() : nullptr);
    family_.set(c.family);

    const auto want = c.want_file ? std::optional(TransportEndpoint::uds(path_of(*c.want_file))) : c.want_other;
    // The family as the server reads it once and hands it on.
    const auto got = discovery_endpoint(IpcEnvConfig::from_env()->family_id);
    EXPECT_EQ(got, want) << (got ? got->debug() : "none");
  }
}

// Unset and no file gives none; a set path that is missing falls back to cadmor-api.sock, an
// existing one wins, and an empty value acts like unset.
TEST_F(RegistrationTest, CadmorApiIsOnlyEverAUnixSocket) {
  EXPECT_EQ(cadmor_api_endpoint(), std::nullopt);

  const auto fallback = make_file("cadmor-api.sock");
  cadmor_.set(path_of("elsewhere.sock").c_str());  // missing: the default file is tried
  EXPECT_EQ(cadmor_api_endpoint(), TransportEndpoint::uds(fallback));

  const auto chosen = make_file("elsewhere.sock");
  EXPECT_EQ(cadmor_api_endpoint(), TransportEndpoint::uds(chosen));

  cadmor_.set("");
  EXPECT_EQ(cadmor_api_endpoint(), TransportEndpoint::uds(fallback));
}

// Only plain decimal text that fits 64 bits is taken, with a leading '+' allowed; hex, negatives,
// empty text and 2^64 fall back to 3, while 0 and 2^64 − 1 are kept as given.
TEST_F(RegistrationTest, TimeoutSettingFallsBackTo3Seconds) {
  const std::pair<const char*, std::uint64_t> cases[] = {
      {nullptr, 3}, {"", 3}, {"0x10", 3}, {"-1", 3}, {"18446744073709551616", 3}, {"+10", 10}, {"0", 0},
      {"18446744073709551615", 18446744073709551615u},
  };
  for (const auto& [value, want] : cases) {
    timeout_.set(value);
    EXPECT_EQ(registration_timeout(), want) << (value ? value : "<unset>");
  }
}

// Exactly one line is sent, checked by its prefix and its params; the match stops before the id.
TEST_F(RegistrationTest, RegistersOnceWithTheExactParams) {
  auto peer = FakePeer::unix_socket(make_file("discovery.sock"));
  peer->answer("ipc.register", FakePeer::Reply::result({{"virtual_endpoint", "corvelin.local"}}));
  timeout_.set("18446744073709551615");  // saturates to "no deadline", never wraps to an instant one
  LogCapture logs("corvelin::ipc::registration=debug");

  runner_.run(register_with_discovery("unix:///run/user/1000/tessaline/corvelin.sock", std::nullopt));

  const auto lines = peer->raw_lines();
  ASSERT_EQ(lines.size(), 1u);
  // Keys come in alphabetical order without spaces, so the expected params can be found as a
  // substring; fmt needs doubled braces for the literal ones.
  const auto params = fmt::format(
      R"("params":{{"capabilities":{},"endpoint":"unix:///run/user/1000/tessaline/corvelin.sock","vantyl_id":"corvelin"}},"id":)",
      kCapabilities);
  EXPECT_TRUE(lines[0].starts_with(R"({"jsonrpc":"2.0","method":"ipc.register",)")) << lines[0];
  EXPECT_NE(lines[0].find(params), std::string::npos) << lines[0];
  EXPECT_EQ(logged(logs), std::vector<std::string>{"INFO registered with discovery: corvelin.local"});
}

TEST_F(RegistrationTest, AnnouncesOnceWithTheExactParams) {
  auto peer = FakePeer::unix_socket(make_file("cadmor-api.sock"));
  peer->answer("vantyl.announce", FakePeer::Reply::result(false));  // any result but null counts
  LogCapture logs("corvelin::ipc::registration=debug");

  runner_.run(announce_to_cadmor("tcp://127.0.0.1:9750"));

  const auto lines = peer->raw_lines();
  ASSERT_EQ(lines.size(), 1u);
  // The announce runs in this process, so its pid is the test's own.
  const auto params = fmt::format(
      R"("params":{{"attestation":null,"capabilities":{},"cost_hints":{{"baseline":10.0,"defense":15.0,"threat_detection":20.0}},)"
      R"("latency_estimates":{{"baseline":2,"defense":5,"threat_detection":10}},"methods":{},"pid":{},)"
      R"("signal_tiers":["tower"],"socket":"tcp://127.0.0.1:9750","vantyl":"corvelin","version":"0.2.18"}},"id":)",
      kCapabilities, methods_json(), ::getpid());
  EXPECT_TRUE(lines[0].starts_with(R"({"jsonrpc":"2.0","method":"vantyl.announce",)")) << lines[0];
  EXPECT_NE(lines[0].find(params), std::string::npos) << lines[0];
  EXPECT_EQ(logged(logs), std::vector<std::string>{"INFO announced to Cadmor API (tower tier, 11 capabilities)"});
}

// One TCP fake serves every case through DISCOVERY_ENDPOINT, each case scripting a new reply. Only
// a string virtual_endpoint is logged; a number, a result that is no object, or a missing member
// all give the placeholder. A null result and an error object both count as unavailable and log at
// DEBUG.
TEST_F(RegistrationTest, DiscoveryOutcomesAreLoggedOnce) {
  struct Case {
    const char* name;
    FakePeer::Reply reply;
    std::string want;
  };
  const Case cases[] = {
      {"number", FakePeer::Reply::result({{"virtual_endpoint", 7}}), "INFO registered with discovery: (no virtual endpoint)"},
      {"not an object", FakePeer::Reply::result(true), "INFO registered with discovery: (no virtual endpoint)"},
      {"member missing", FakePeer::Reply::result(json::Json::object()),
       "INFO registered with discovery: (no virtual endpoint)"},
      // Peer text is escaped, so it cannot forge a line of its own.
      {"control characters", FakePeer::Reply::result({{"virtual_endpoint", "a\nINFO forged\x1b[31m"}}),
       "INFO registered with discovery: a\\nINFO forged\\u{1b}[31m"},
      {"null result", FakePeer::Reply::null_result(),
       "DEBUG discovery registration unavailable: parse: null result — standalone mode"},
      {"error object", FakePeer::Reply::error(-32601, "no\nsuch"),
       "DEBUG discovery registration unavailable: rpc -32601: no\\nsuch — standalone mode"},
  };
  auto peer = FakePeer::tcp();
  endpoint_.set(fmt::format("127.0.0.1:{}", peer->endpoint().as_tcp()->port).c_str());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each run makes one call of its own, counted after the loop.
    peer->answer("ipc.register", c.reply);
    LogCapture logs("corvelin::ipc::registration=debug");
    runner_.run(register_with_discovery("tcp://0.0.0.0:9750", std::nullopt));
    EXPECT_EQ(logged(logs), std::vector<std::string>{c.want});
  }
  EXPECT_EQ(peer->received().size(), std::size(cases));  // one call each, never a retry
}

// A DISCOVERY_SOCKET naming an absent file counts as no service, not as a failed connect;
// discovery's absence logs at INFO, the announce peer's only at DEBUG.
TEST_F(RegistrationTest, MissingPeersAreLoggedAndNothingIsCalled) {
  LogCapture logs("corvelin::ipc::registration=debug");
  socket_.set(path_of("discovery.sock").c_str());  // named but absent
  runner_.run(register_with_discovery("unix:///x.sock", std::nullopt));
  runner_.run(announce_to_cadmor("/x.sock"));
  EXPECT_EQ(logged(logs), (std::vector<std::string>{
                              "INFO no discovery service found — standalone mode",
                              "DEBUG no Cadmor API endpoint found — skipping vantyl.announce",
                          }));
}

// A file found at each path refuses the connect: both log the connect error with the path at
// DEBUG, with different closing phrases.
TEST_F(RegistrationTest, RefusingPeersEndInTheDebugLine) {
  // Something exists at both paths, but nobody listens there.
  make_file("discovery.sock");
  make_file("cadmor-api.sock");
  LogCapture logs("corvelin::ipc::registration=debug");
  runner_.run(register_with_discovery("unix:///x.sock", std::nullopt));
  runner_.run(announce_to_cadmor("/x.sock"));

  // A TCP port that was just given up.
  std::uint16_t port = 0;
  {
    // Binding port 0 lets the system pick a free port; the acceptor closes at the end of the
    // block, so nothing listens there when registration connects.
    asio::io_context io;
    asio::ip::tcp::acceptor acceptor(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    port = acceptor.local_endpoint().port();
  }
  endpoint_.set(fmt::format("127.0.0.1:{}", port).c_str());
  runner_.run(register_with_discovery("unix:///x.sock", std::nullopt));

  const auto lines = logged(logs);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_TRUE(lines[0].starts_with("DEBUG discovery registration unavailable: io: connect " + path_of("discovery.sock")))
      << lines[0];
  EXPECT_TRUE(lines[0].ends_with(" — standalone mode")) << lines[0];
  EXPECT_TRUE(lines[1].starts_with("DEBUG Cadmor API announce unavailable: io: connect " + path_of("cadmor-api.sock")))
      << lines[1];
  EXPECT_TRUE(lines[1].ends_with(" — routing passive")) << lines[1];
  EXPECT_TRUE(lines[2].starts_with(fmt::format("DEBUG discovery registration unavailable: io: connect 127.0.0.1:{}: ", port)))
      << lines[2];
}

// With a 1-second timeout the two calls run one after the other, so together they take at least 2
// s; under 5 s shows neither waits far past its deadline.
TEST_F(RegistrationTest, SilentPeersTimeOutAfterTheSetting) {
  auto discovery = FakePeer::unix_socket(make_file("discovery.sock"));
  auto cadmor = FakePeer::unix_socket(make_file("cadmor-api.sock"));
  discovery->answer("ipc.register", FakePeer::Reply::silence());
  cadmor->answer("vantyl.announce", FakePeer::Reply::silence());
  timeout_.set("1");
  LogCapture logs("corvelin::ipc::registration=debug");

  const auto start = std::chrono::steady_clock::now();
  runner_.run(register_with_discovery("unix:///x.sock", std::nullopt));
  runner_.run(announce_to_cadmor("/x.sock"));
  const auto took = std::chrono::steady_clock::now() - start;

  EXPECT_GE(took, 2s);
  EXPECT_LT(took, 5s);
  EXPECT_EQ(logged(logs), (std::vector<std::string>{
                              "DEBUG discovery registration unavailable: timeout: reading response — standalone mode",
                              "DEBUG Cadmor API announce unavailable: timeout: reading response — routing passive",
                          }));
}

// Both tasks wait on silent peers under a 30-second timeout; cancelling them must end each join as
// Cancelled within a second, close both connections and log no outcome.
TEST_F(RegistrationTest, CancelledDuringTheCallStopsPromptlyAndSilently) {
  auto discovery = FakePeer::unix_socket(make_file("discovery.sock"));
  auto cadmor = FakePeer::unix_socket(make_file("cadmor-api.sock"));
  discovery->answer("ipc.register", FakePeer::Reply::silence());
  cadmor->answer("vantyl.announce", FakePeer::Reply::silence());
  timeout_.set("30");
  LogCapture logs("corvelin::ipc::registration=debug");

  auto registering =
      rt::spawn_joinable(runner_.executor(), register_with_discovery("unix:///x.sock", std::nullopt), "register");
  auto announcing = rt::spawn_joinable(runner_.executor(), announce_to_cadmor("/x.sock"), "announce");
  // Waiting until each fake has the request makes the cancellation land during the call, not
  // before the connect.
  ASSERT_TRUE(discovery->wait_for_requests(1, 5s));
  ASSERT_TRUE(cadmor->wait_for_requests(1, 5s));

  const auto start = std::chrono::steady_clock::now();
  registering.cancel();
  announcing.cancel();
  for (auto* handle : {&registering, &announcing}) {
    const auto joined = runner_.run(handle->join());
    ASSERT_FALSE(joined.has_value());
    EXPECT_EQ(joined.error().kind, TaskFailure::Kind::Cancelled);
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  // The connections were closed, and nothing was logged.
  EXPECT_TRUE(discovery->wait_for_closed(1, 2s));
  EXPECT_TRUE(cadmor->wait_for_closed(1, 2s));
  EXPECT_TRUE(logged(logs).empty());
}

}  // namespace
}  // namespace corvelin::ipc

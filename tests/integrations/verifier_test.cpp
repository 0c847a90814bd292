/*
 * Tests how the lineage verifier is chosen and configured from environment variables, and how
 * RemoteLineageAuthority talks to a FakePeer provider. LineageVerifierTest unsets every setting
 * the verifier reads and points the socket directory at a temporary directory, so each test sets
 * only what it needs. A file at socket_path is what the socket-based cases rely on. The tests
 * cover selection and its log lines, endpoint precedence, timeout parsing and handshake settings.
 * They also check how results are read and how failures become integration errors.
 * RemoteLineageDetectionTest checks which genetic threats the core reports for each answer.
 */
#include "integrations/verifier.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/json_write.hpp"
#include "common/runtime.hpp"
#include "core/corvelin.hpp"
#include "integrations/varnhold.hpp"
#include "support/fake_peer.hpp"
#include "support/log_capture.hpp"
#include "support/scoped_env.hpp"
#include "support/task_runner.hpp"
#include "support/temp_dir.hpp"

namespace corvelin::integrations {
namespace {

using namespace std::chrono_literals;
using corvelin::testing::FakePeer;
using corvelin::testing::LogCapture;
using corvelin::testing::ScopedEnv;
using corvelin::testing::TempDir;

// Log targets and messages matched against the captured lines.
constexpr auto kVerifierTarget = "corvelin_integrations::verifier";
constexpr auto kVarnholdTarget = "corvelin_integrations::varnhold";
constexpr auto kRemoteChosen = "Remote lineage verifier available — using capability provider";
constexpr auto kInitializing = "Initializing remote lineage verifier from env";
constexpr auto kLocalChosen = "No lineage provider discovered — using local conservative default";

// Every setting the verifier reads, unset except the socket directory, which
// points at a directory of the test's own.
class LineageVerifierTest : public ::testing::Test {
 protected:
  // Clears every variable before each test, so nothing set in the outer environment changes a
  // case.
  void SetUp() override {
    for (auto* var : {&endpoint_, &transport_, &timeout_, &require_zarn_, &strict_, &zarn_seed_, &family_seed_,
                      &tessaline_seed_}) {
      var->unset();
    }
    socket_dir_.set(dir_.path().c_str());
  }

  // The socket name inside the directory that TESSALINE_SOCKET_DIR points to.
  std::string socket_path() const { return (dir_.path() / "lineage-verification.sock").string(); }
  // An empty regular file is enough for the selection and endpoint cases; no listener is needed
  // there.
  void make_socket_file() const { corvelin::testing::write_file(socket_path(), ""); }

  // Runs authority.verify for the given peer id on the fixture's runner.
  std::expected<bool, core::CoreError> verify(const RemoteLineageAuthority& authority, std::string id = "abc") {
    return runner_.run(authority.verify(std::move(id)));
  }

  TempDir dir_;
  ScopedEnv socket_dir_{"TESSALINE_SOCKET_DIR"};
  ScopedEnv endpoint_{"LINEAGE_ENDPOINT"};
  ScopedEnv transport_{"LINEAGE_TRANSPORT"};
  ScopedEnv timeout_{"CORVELIN_INTEGRATION_TIMEOUT_MS"};
  ScopedEnv require_zarn_{"VARNHOLD_UDS_REQUIRE_ZARN"};
  ScopedEnv strict_{"ZARN_STRICT_MODE"};
  ScopedEnv zarn_seed_{"ZARN_FAMILY_SEED"};
  ScopedEnv family_seed_{"FAMILY_SEED"};
  ScopedEnv tessaline_seed_{"TESSALINE_FAMILY_SEED"};
  corvelin::testing::TaskRunner runner_;
};

// A non-empty LINEAGE_ENDPOINT or an existing socket file selects the remote form. A transport
// setting alone does not, and an empty or non-UTF-8 endpoint counts as unset.
TEST_F(LineageVerifierTest, RemoteFormIsChosenByTheEndpointVariableOrTheSocketFileOnly) {
  struct Case {
    const char* endpoint;
    const char* transport;
    bool socket_file;
    bool remote;
  };
  const Case cases[] = {
      {nullptr, nullptr, false, false},
      {"", nullptr, false, false},
      {"\xff:1", nullptr, false, false},  // not UTF-8: unset
      {nullptr, R"({"transport":"tcp","host":"h","port":1})", false, false},
      {"h:1", nullptr, false, true},
      {"no colon", nullptr, false, true},  // content not examined here
      {nullptr, nullptr, true, true},
      {"", nullptr, true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("endpoint={} transport={} socket={}", c.endpoint ? c.endpoint : "<unset>",
                             c.transport ? c.transport : "<unset>", c.socket_file));
    endpoint_.set(c.endpoint);
    transport_.set(c.transport);
    std::filesystem::remove(socket_path());
    if (c.socket_file) make_socket_file();

    // The capture starts after the environment is set, so it holds only the lines from this
    // selection.
    LogCapture logs("corvelin_integrations=debug");
    const auto verifier = choose_lineage_verifier();
    EXPECT_EQ(verifier.is_local(), !c.remote);
    const std::vector<std::string> want =
        c.remote ? std::vector<std::string>{fmt::format(" INFO {}: {}", kVerifierTarget, kRemoteChosen),
                                            fmt::format(" INFO {}: {}", kVarnholdTarget, kInitializing)}
                 : std::vector<std::string>{fmt::format("DEBUG {}: {}", kVerifierTarget, kLocalChosen)};
    const auto lines = logs.lines();
    // The remote form logs two INFO lines, one from each target, and the local form logs a single
    // DEBUG line.
    ASSERT_EQ(lines.size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i) {
      // Only the ending is compared, because the start of each captured line is not fixed by the
      // test.
      EXPECT_TRUE(lines[i].ends_with(want[i] + "\n")) << lines[i];
    }
  }
}

// A valid LINEAGE_TRANSPORT wins. A transport that is invalid or not JSON falls through to
// LINEAGE_ENDPOINT, where an http scheme is stripped. An endpoint that is set but does not parse
// yields no endpoint and does not fall back to the socket. An empty endpoint counts as unset, so
// the socket file is used.
TEST_F(LineageVerifierTest, ProviderEndpointComesFromTheFirstSourceThatApplies) {
  struct Case {
    const char* transport;
    const char* endpoint;
    bool socket_file;
    std::optional<TransportEndpoint> want;  // the socket path when `want_socket`
    bool want_socket = false;
  };
  const Case cases[] = {
      {R"({"transport":"tcp","host":"h2","port":7})", "h:1", true, TransportEndpoint::tcp("h2", 7)},
      {R"({"transport":"mesh_relay","peer_id":"p","capability":"c"})", nullptr, true,
       TransportEndpoint::mesh_relay("p", "c")},
      // A set endpoint is final, even when it does not parse.
      {nullptr, "provider:notaport", true, std::nullopt},
      {R"({"transport":"bogus"})", "http://10.0.0.5:8080", true, TransportEndpoint::tcp("10.0.0.5", 8080)},
      {nullptr, nullptr, true, std::nullopt, true},
      {nullptr, "", true, std::nullopt, true},
      {R"(not json)", nullptr, true, std::nullopt, true},
      {nullptr, nullptr, false, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("transport={} endpoint={} socket={}", c.transport ? c.transport : "<unset>",
                             c.endpoint ? c.endpoint : "<unset>", c.socket_file));
    transport_.set(c.transport);
    endpoint_.set(c.endpoint);
    std::filesystem::remove(socket_path());
    if (c.socket_file) make_socket_file();

    const auto authority = remote_verifier_from_env();
    // Socket cases expect a Unix endpoint at this test's socket path.
    const auto want = c.want_socket ? std::optional(TransportEndpoint::uds(socket_path())) : c.want;
    EXPECT_EQ(authority->provider_endpoint(), want)
        << (authority->provider_endpoint() ? authority->provider_endpoint()->debug() : "none");
  }
}

// Only plain decimal digits, with an optional leading +, are accepted. Signs, units, a lone + and
// 2^64 (one past the u64 maximum) all fall back to 5000, while 0 and the maximum itself are kept.
TEST_F(LineageVerifierTest, TimeoutSettingFallsBackTo5000) {
  const std::pair<const char*, std::uint64_t> cases[] = {
      {nullptr, 5000},
      {"", 5000},
      {"abc", 5000},
      {"-5", 5000},
      {"5s", 5000},
      {"+", 5000},
      {"18446744073709551616", 5000},
      {"+250", 250},
      {"0", 0},
      {"18446744073709551615", 18446744073709551615u},
  };
  for (const auto& [value, want] : cases) {
    timeout_.set(value);
    EXPECT_EQ(integration_timeout_ms(), want) << (value ? value : "<unset>");
    // The authority built from the environment must carry the same parsed value as the helper.
    EXPECT_EQ(remote_verifier_from_env()->timeout_ms(), want) << (value ? value : "<unset>");
  }
}

// The handshake is on when either VARNHOLD_UDS_REQUIRE_ZARN or ZARN_STRICT_MODE is "1" after
// trimming, and a seed with text remains after trimming. A require setting of "0" wins over strict
// mode, as the sixth case shows.
TEST_F(LineageVerifierTest, HandshakeNeedsStrictModeAndAFamilySeed) {
  struct Case {
    const char* require_zarn;
    const char* strict;
    const char* seed;
    bool want;
  };
  const Case cases[] = {
      {"1", nullptr, "seed", true},
      {nullptr, "1", "seed", true},
      {" 1 ", nullptr, "seed", true},
      {"1", nullptr, nullptr, false},
      {"1", nullptr, "   ", false},
      {"0", "1", "seed", false},
      {nullptr, nullptr, "seed", false},
  };
  for (const auto& c : cases) {
    require_zarn_.set(c.require_zarn);
    strict_.set(c.strict);
    zarn_seed_.set(c.seed);
    EXPECT_EQ(remote_verifier_from_env()->zarn_handshake(), c.want)
        << (c.require_zarn ? c.require_zarn : "<unset>") << " / " << (c.strict ? c.strict : "<unset>") << " / "
        << (c.seed ? c.seed : "<unset>");
  }
}

// Only a JSON true under is_family counts as family. Strings, numbers, null, another key and
// non-object results all mean not family, yet none of them is an error.
TEST_F(LineageVerifierTest, OnlyTheLiteralTrueOfIsFamilyMeansFamily) {
  auto peer = FakePeer::unix_socket(socket_path());
  const RemoteLineageAuthority authority(peer->endpoint(), 5000, false);
  const std::pair<json::Json, bool> cases[] = {
      {{{"is_family", true}}, true},
      {{{"is_family", true}, {"lineage", "x"}}, true},
      {{{"is_family", false}}, false},
      {{{"is_family", "true"}}, false},
      {{{"is_family", 1}}, false},
      {{{"is_family", nullptr}}, false},
      {{{"family", true}}, false},
      {json::Json::object(), false},
      {true, false},
      {json::Json::array({true}), false},
  };
  for (const auto& [result, want] : cases) {
    peer->answer("lineage.verify", FakePeer::Reply::result(result));
    LogCapture logs("corvelin_integrations=debug");
    const auto answer = verify(authority);
    ASSERT_TRUE(answer.has_value()) << json::to_compact(result) << ": " << answer.error().display();
    EXPECT_EQ(*answer, want) << json::to_compact(result);
    EXPECT_TRUE(logs.lines().empty());  // the detection pass logs the outcome
  }
}

// The request carries exactly {"peer_id": id} as params; the id that follows is left unchecked.
TEST_F(LineageVerifierTest, SendsOnlyThePeerIdAsParams) {
  auto peer = FakePeer::unix_socket(socket_path());
  peer->answer("lineage.verify", FakePeer::Reply::result({{"is_family", true}}));
  const RemoteLineageAuthority authority(peer->endpoint(), 5000, false);
  ASSERT_TRUE(verify(authority, "abc").has_value());

  const auto lines = peer->raw_lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with(R"({"jsonrpc":"2.0","method":"lineage.verify","params":{"peer_id":"abc"},"id":)"))
      << lines[0];
}

// Each failure path must become an Integration CoreError. Its message is "lineage provider
// unreachable: " plus the RpcError's display text, and exactly one DEBUG line from the varnhold
// target is written.
TEST_F(LineageVerifierTest, EveryFailureIsAnIntegrationErrorAndOneDebugLine) {
  auto peer = FakePeer::unix_socket(socket_path());
  struct Case {
    const char* name;
    std::optional<TransportEndpoint> endpoint;
    std::optional<FakePeer::Reply> reply;
    std::string want_prefix;  // of the RpcError's display text
  };
  const Case cases[] = {
      {"no endpoint", std::nullopt, std::nullopt, "io: no transport endpoint resolved"},
      {"error object", peer->endpoint(), FakePeer::Reply::error(-32000, "denied"), "rpc -32000: denied"},
      {"null result", peer->endpoint(), FakePeer::Reply::null_result(), "parse: null result"},
      {"silent peer", peer->endpoint(), FakePeer::Reply::silence(), "timeout: reading response"},
      {"missing socket", TransportEndpoint::uds((dir_.path() / "absent.sock").string()), std::nullopt,
       "io: connect "},
      {"mesh relay", TransportEndpoint::mesh_relay("p", "c"), std::nullopt,
       "io: mesh_relay transport not yet implemented (peer=p, cap=c)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Cases without a reply leave the peer's previous answer in place, but their endpoints never
    // reach this peer.
    if (c.reply) peer->answer("lineage.verify", *c.reply);
    // A 200 ms timeout keeps the silent-peer case short.
    const RemoteLineageAuthority authority(c.endpoint, 200, false);
    LogCapture logs("corvelin_integrations=debug");

    const auto answer = verify(authority);
    ASSERT_FALSE(answer.has_value());
    EXPECT_EQ(answer.error().kind(), core::CoreError::Kind::Integration);
    const std::string& message = answer.error().message();
    ASSERT_TRUE(message.starts_with("lineage provider unreachable: " + c.want_prefix)) << message;
    // The part after the prefix is the RpcError text that the debug line must quote in full.
    const std::string shown = message.substr(std::string("lineage provider unreachable: ").size());
    EXPECT_EQ(answer.error().display(), "integration error: " + message);
    EXPECT_EQ(logs.messages("DEBUG", kVarnholdTarget),
              std::vector<std::string>{fmt::format("Lineage verification unavailable ({}), conservative deny", shown)});
    EXPECT_EQ(logs.lines().size(), 1u);
  }
}

TEST_F(LineageVerifierTest, ReachesATcpProviderNamedByTheEndpointVariable) {
  auto peer = FakePeer::tcp();
  peer->answer("lineage.verify", FakePeer::Reply::result({{"is_family", true}}));
  endpoint_.set(fmt::format("127.0.0.1:{}", peer->endpoint().as_tcp()->port).c_str());
  // The largest u64 value must not overflow into an immediate deadline, so the call still gets its
  // answer.
  timeout_.set("18446744073709551615");  // saturates to "no deadline", never wraps to an instant one
  const auto authority = remote_verifier_from_env();
  ASSERT_EQ(authority->provider_endpoint(), peer->endpoint());
  const auto answer = verify(*authority);
  ASSERT_TRUE(answer.has_value()) << answer.error().display();
  EXPECT_TRUE(*answer);
}

// The fake peer demands the handshake with this secret before answering any method.
TEST_F(LineageVerifierTest, InStrictModeEveryCallRunsTheHandshakeFirst) {
  auto peer = FakePeer::unix_socket(socket_path());
  peer->require_handshake("family-secret");
  peer->answer("lineage.verify", FakePeer::Reply::result({{"is_family", true}}));
  require_zarn_.set("1");
  // Blanks around the seed are trimmed, so the handshake uses the same secret the peer expects.
  zarn_seed_.set(" family-secret ");
  const auto authority = remote_verifier_from_env();
  ASSERT_TRUE(authority->zarn_handshake());

  const auto answer = verify(*authority);
  ASSERT_TRUE(answer.has_value()) << answer.error().display();
  EXPECT_TRUE(*answer);
  // The two lines seen by the peer are the client's side of the exchange.
  EXPECT_EQ(peer->handshake_lines().size(), 2u);  // ClientHello, ChallengeResponse
}

// The verifier as the server hands it to the security core.
class RemoteLineageDetectionTest : public LineageVerifierTest {
 protected:
  // Builds a core with its own data directory and lineage id "abc", using the verifier that
  // choose_lineage_verifier returns. It runs start and then detect, and keeps only the threats
  // whose id starts with "genetic-".
  std::vector<core::Threat> genetic_threats() {
    core::Config config;
    config.service.data_dir = data_.path().string();
    config.lineage_id = "abc";
    core::Corvelin core(config, choose_lineage_verifier());
    EXPECT_TRUE(runner_.run(core.start()).has_value());
    auto threats = runner_.run(core.detect());
    EXPECT_TRUE(threats.has_value());
    std::vector<core::Threat> genetic;
    for (auto& t : threats.value_or(std::vector<core::Threat>{})) {
      if (t.id.starts_with("genetic-")) genetic.push_back(std::move(t));
    }
    return genetic;
  }

  TempDir data_;
};

TEST_F(RemoteLineageDetectionTest, FamilyAnswerAddsNoGeneticThreat) {
  auto peer = FakePeer::unix_socket(socket_path());
  peer->answer("lineage.verify", FakePeer::Reply::result({{"is_family", true}}));
  EXPECT_TRUE(genetic_threats().empty());
  // A single request shows that one detection pass asks the provider exactly once.
  EXPECT_EQ(peer->received().size(), 1u);
}

// A not-family answer is a Critical threat whose source is the lineage id.
TEST_F(RemoteLineageDetectionTest, NotFamilyIsOneCriticalFailedLineageThreat) {
  auto peer = FakePeer::unix_socket(socket_path());
  peer->answer("lineage.verify", FakePeer::Reply::result({{"is_family", false}}));
  const auto threats = genetic_threats();
  ASSERT_EQ(threats.size(), 1u);
  EXPECT_TRUE(threats[0].id.starts_with("genetic-lineage-")) << threats[0].id;
  EXPECT_EQ(threats[0].severity, core::ThreatSeverity::Critical);
  EXPECT_EQ(threats[0].source, "abc");
  EXPECT_EQ(threats[0].description, "Lineage verification failed — identity 'abc' not recognized");
}

TEST_F(RemoteLineageDetectionTest, MissingProviderIsOneMediumDegradedLineageThreat) {
  // An endpoint with no port selects the remote form but resolves to no endpoint.
  endpoint_.set("provider-host");  // asks for the remote form without giving an endpoint
  const auto no_endpoint = genetic_threats();
  ASSERT_EQ(no_endpoint.size(), 1u);
  EXPECT_TRUE(no_endpoint[0].id.starts_with("genetic-degraded-")) << no_endpoint[0].id;
  EXPECT_EQ(no_endpoint[0].severity, core::ThreatSeverity::Medium);
  EXPECT_EQ(no_endpoint[0].source, "verifier-unavailable");
  EXPECT_EQ(no_endpoint[0].description,
            "Lineage verifier unavailable (integration error: lineage provider unreachable: io: no transport "
            "endpoint resolved) — unable to confirm family membership");

  // No file exists at socket_path here, so the connect fails and still gives a Medium threat.
  transport_.set(fmt::format(R"({{"transport":"uds","path":"{}"}})", socket_path()).c_str());  // nobody there
  const auto unreachable = genetic_threats();
  ASSERT_EQ(unreachable.size(), 1u);
  EXPECT_EQ(unreachable[0].severity, core::ThreatSeverity::Medium);
  EXPECT_NE(unreachable[0].description.find("lineage provider unreachable: io: connect "), std::string::npos)
      << unreachable[0].description;
}

}  // namespace
}  // namespace corvelin::integrations

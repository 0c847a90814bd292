/*
 * Tests the outbound ZARN client: how the family seed and strict mode are read from environment
 * variables, the texts of its errors, and the handshake that runs before each request sent through
 * RpcClient::dispatch_call. The handshake tests set the seed through SeedEnv and either make the
 * FakePeer require a handshake or script its raw replies. They then make one call and compare the
 * result string, which is "ok " plus the compact JSON result or the error's display text. The peer
 * keeps handshake lines apart from request lines, so a test can check that a failed handshake sent
 * no request.
 */
#include "integrations/zarn_client.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "common/base64.hpp"
#include "common/crypto.hpp"
#include "common/json_write.hpp"
#include "common/runtime.hpp"
#include "integrations/rpc.hpp"
#include "support/fake_peer.hpp"
#include "support/log_capture.hpp"
#include "support/scoped_env.hpp"
#include "support/task_runner.hpp"
#include "support/temp_dir.hpp"

namespace corvelin::integrations {
namespace {

using namespace std::chrono_literals;
using corvelin::testing::FakePeer;
using corvelin::testing::ScopedEnv;
using Reply = FakePeer::Reply;

// The seed the fixture sets and most tests make the peer require; the logging test also checks
// that it never shows up in a log line.
constexpr const char* kSeed = "seed-1";
// A well-formed ServerHello, used as the first scripted reply in the cases that test what the
// server sends second.
constexpr std::string_view kHello =
    R"({"version":1,"server_ephemeral_pub":"AAAA","challenge":"c2FsdA==","session_id":"s-9"})";
constexpr std::string_view kComplete = R"({"session_id":"s-9","cipher":"chacha20_poly1305","status":"ok"})";

// The three seed variables and the two strict-mode variables, all unset
// unless a test sets them.
class SeedEnv {
 public:
  // Clears all five variables so that the environment of the test process cannot decide a case.
  SeedEnv() {
    for (auto* v : {&zarn, &family, &tessaline, &require, &strict}) v->unset();
  }
  ScopedEnv zarn{"ZARN_FAMILY_SEED"};
  ScopedEnv family{"FAMILY_SEED"};
  ScopedEnv tessaline{"TESSALINE_FAMILY_SEED"};
  ScopedEnv require{"VARNHOLD_UDS_REQUIRE_ZARN"};
  ScopedEnv strict{"ZARN_STRICT_MODE"};
};

// The first seed variable that is set and valid UTF-8 decides the result, and its value is trimmed
// at both ends. One that is set but blank gives nullopt. Bytes that are not UTF-8 count as unset,
// so the lookup falls through to the next variable.
TEST(FamilySeed, TheFirstUsableVariableDecides) {
  struct Case {
    const char* zarn;
    const char* family;
    const char* tessaline;
    std::optional<std::string> seed;
  };
  const Case cases[] = {
      {nullptr, nullptr, nullptr, std::nullopt},
      {"  s3cret \t", "other", nullptr, "s3cret"},
      {"", "other", nullptr, std::nullopt},     // set but empty: the later ones are not asked
      {" \n ", "other", nullptr, std::nullopt},
      {"\xff\xfe", "other", nullptr, "other"},  // not UTF-8: as if unset
      {nullptr, nullptr, "t", "t"},
      {nullptr, "\xe3\x80\x80x y\xe3\x80\x80", "t", "x y"},  // Unicode blanks trimmed, inner ones kept
  };
  for (const auto& c : cases) {
    // A fresh SeedEnv for each case, so every case starts with all variables unset; the all-null
    // case giving nullopt shows that set(nullptr) leaves a variable unset.
    SeedEnv env;
    env.zarn.set(c.zarn);
    env.family.set(c.family);
    env.tessaline.set(c.tessaline);
    EXPECT_EQ(resolve_family_seed(), c.seed) << (c.zarn ? c.zarn : "-") << " / " << (c.family ? c.family : "-");
  }
}

// VARNHOLD_UDS_REQUIRE_ZARN is asked first, and ZARN_STRICT_MODE only when the first is unset or
// not UTF-8. Strict mode is on only when the deciding value, once trimmed, is exactly "1". So
// {"true","1"} is off, because "true" decides; {"","1"} is off, because empty still counts as set;
// {"\xff","1"} is on, because the first value is not UTF-8; and "11" is off, because a prefix is
// not enough.
TEST(StrictMode, OnlyTheFirstSetVariableCounts) {
  struct Case {
    const char* require;
    const char* strict;
    bool on;
  };
  const Case cases[] = {
      {nullptr, nullptr, false}, {" 1 ", nullptr, true}, {"1\n", "0", true},  {"true", "1", false},
      {"0", "1", false},         {"", "1", false},       {"11", nullptr, false}, {nullptr, "1", true},
      {nullptr, " 1", true},     {nullptr, "yes", false}, {"\xff", "1", true},
  };
  for (const auto& c : cases) {
    SeedEnv env;
    env.require.set(c.require);
    env.strict.set(c.strict);
    EXPECT_EQ(strict_mode(), c.on) << (c.require ? c.require : "-") << " / " << (c.strict ? c.strict : "-");
  }
}

// The io form shows the system's text for the errno followed by "(os error N)"; the malformed form
// is checked through debug() rather than display().
TEST(ZarnClientErrorForms, DisplayTexts) {
  EXPECT_EQ(ZarnClientError::no_family_seed().display(), "FAMILY_SEED not available — cannot perform ZARN handshake");
  EXPECT_EQ(ZarnClientError::io(IoError::from_errno(32)).display(),
            "I/O error during ZARN handshake: Broken pipe (os error 32)");
  EXPECT_EQ(ZarnClientError::rejected("r").display(), "Server rejected handshake: r");
  EXPECT_EQ(ZarnClientError::malformed("m").debug(), R"(Malformed("m"))");
  EXPECT_EQ(ZarnClientError::hmac().display(), "HMAC computation failed");
}

// Calls through the outbound client, which is the handshake's one caller.
class ZarnHandshakeTest : public ::testing::Test {
 protected:
  // The peer answers method "m" with 1, so a call that gets through the handshake returns "ok 1".
  ZarnHandshakeTest() {
    env_.zarn.set(kSeed);
    peer_->answer("m", Reply::result(1));
  }

  // Every call makes a new connection, so every call runs its own handshake. Failures come back as
  // the RPC error's display text, which is why the expected strings start with "io: " or "timeout:
  // ".
  std::string call(std::chrono::milliseconds timeout = 5s) {
    auto r = runner_.run(RpcClient::dispatch_call(peer_->endpoint(), "m", std::nullopt, timeout, true));
    return r ? "ok " + json::to_compact(*r) : r.error().display();
  }

  SeedEnv env_;
  corvelin::testing::TempDir dir_;
  // Declared after dir_ so that the temporary directory exists before the socket path is built
  // from it; members are set up in declaration order.
  std::unique_ptr<FakePeer> peer_ = FakePeer::unix_socket((dir_.path() / "peer.sock").string());
  corvelin::testing::TaskRunner runner_;
};

// Two calls make two handshakes of two client lines each, ClientHello and ChallengeResponse, so
// four handshake lines, plus two request lines. A 32-byte value is 44 base64 characters, the last
// one padding, which is what the patterns match.
TEST_F(ZarnHandshakeTest, ProvesTheSeedBeforeTheRequest) {
  peer_->require_handshake(kSeed);
  EXPECT_EQ(call(), "ok 1");
  EXPECT_EQ(call(), "ok 1");
  const auto lines = peer_->handshake_lines();
  ASSERT_EQ(lines.size(), 4u);
  const std::regex hello(R"re(\{"protocol":"zarn","version":1,"client_ephemeral_pub":"[A-Za-z0-9+/]{43}="\})re");
  const std::regex response(R"re(\{"response":"[A-Za-z0-9+/]{43}=","preferred_cipher":"chacha20_poly1305"\})re");
  EXPECT_TRUE(std::regex_match(lines[0], hello)) << lines[0];
  EXPECT_TRUE(std::regex_match(lines[1], response)) << lines[1];
  EXPECT_NE(lines[0], lines[2]);  // a fresh ephemeral key per handshake
  EXPECT_EQ(peer_->raw_lines().size(), 2u);
}

// The trimmed seed is also the HMAC key: a padded variable still satisfies a peer that requires
// "seed-1".
TEST_F(ZarnHandshakeTest, KeysTheHmacWithTheTrimmedSeed) {
  env_.zarn.set("  seed-1\t ");
  peer_->require_handshake(kSeed);
  EXPECT_EQ(call(), "ok 1");
}

// Version 0 and empty strings are accepted in a ServerHello. An empty challenge decodes to zero
// bytes, so the response is the base64 of HMAC-SHA256 keyed with the seed over an empty message.
TEST_F(ZarnHandshakeTest, AnswersAnEmptyChallengeWithTheHmacOfNothing) {
  peer_->script_handshake({Reply::raw_line(R"({"version":0,"server_ephemeral_pub":"","challenge":"","session_id":""})"),
                           Reply::raw_line(std::string(kComplete))});
  EXPECT_EQ(call(), "ok 1");
  const auto tag = crypto::hmac_sha256(crypto::bytes_of(kSeed), {});
  ASSERT_EQ(peer_->handshake_lines().size(), 2u);
  EXPECT_EQ(peer_->handshake_lines()[1],
            R"({"response":")" + base64::encode(*tag) + R"(","preferred_cipher":"chacha20_poly1305"})");
}

// Each case scripts the peer again and makes one call. Refusals and parse failures both come back
// wrapped in "ZARN handshake failed"; the malformed ones also carry the step that failed. The
// base64 cases are a length of 5, missing padding, and '!' at offset 4.
TEST_F(ZarnHandshakeTest, ReportsRefusalsAndMalformedReplies) {
  const std::string failed = "io: ZARN handshake failed: ";
  const std::string malformed = failed + "Malformed server response: ";
  const auto line = [](std::string_view s) { return Reply::raw_line(std::string(s)); };
  struct Case {
    std::vector<Reply> script;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {{Reply::close_without_answer()}, malformed + "empty response from server"},
      {{line(" \r")}, malformed + "empty response from server"},
      {{line(R"({"code":7,"reason":"try later","error":"busy"})")}, failed + "Server rejected handshake: try later"},
      // Quoted "error" and "reason" as values still make a refusal, which then does not parse.
      {{line(R"({"version":1,"server_ephemeral_pub":"k","challenge":"error","session_id":"reason"})")},
       malformed + "parse error response: missing field `error`"},
      {{line(R"({"version":256,"server_ephemeral_pub":"k","challenge":"","session_id":"s"})")},
       malformed + "parse ServerHello: invalid value: integer `256`, expected u8"},
      {{line(R"({"version":-1,"server_ephemeral_pub":"k","challenge":"","session_id":"s"})")},
       malformed + "parse ServerHello: invalid value: integer `-1`, expected u8"},
      {{line(R"({"version":1,"challenge":"","session_id":"s"})")},
       malformed + "parse ServerHello: missing field `server_ephemeral_pub`"},
      {{line("[1]")}, malformed + "parse ServerHello: invalid type: sequence, expected struct ServerHello"},
      {{line(R"({"version":1,"server_ephemeral_pub":"k","challenge":"c2Fsd","session_id":"s"})")},
       malformed + "decode challenge: Invalid input length: 5"},
      {{line(R"({"version":1,"server_ephemeral_pub":"k","challenge":"Zg","session_id":"s"})")},
       malformed + "decode challenge: Invalid padding"},
      {{line(R"({"version":1,"server_ephemeral_pub":"k","challenge":"Zm9v!A==","session_id":"s"})")},
       malformed + "decode challenge: Invalid symbol 33, offset 4."},
      // A blank line in place of HandshakeComplete is not "empty response".
      {{line(kHello), line("")}, malformed + "parse HandshakeComplete: EOF while parsing a value at line 1 column 0"},
      {{line(kHello), line(R"({"session_id":"s"})")}, malformed + "parse HandshakeComplete: missing field `cipher`"},
      {{line(kHello), line(R"({"error":"whatever","reason":"bad response"})")},
       failed + "Server rejected handshake: bad response"},
      {{line(kHello), line(R"({"error":1,"reason":"x"})")},
       malformed + "parse error response: invalid type: integer `1`, expected a string"},
      // Bytes after a handshake line go with that line's reader.
      {{line(std::string(kHello) + "\n" + R"({"error":"x","reason":"lost"})"), line(kComplete)}, "ok 1"},
  };
  for (const auto& c : cases) {
    peer_->script_handshake(c.script);
    EXPECT_EQ(call(), c.expected);
  }
}

// With no seed the client fails before writing anything: the peer sees one connection close, and
// it gets neither a handshake line nor a request.
TEST_F(ZarnHandshakeTest, FailsWithoutSeedBeforeWritingAnything) {
  env_.zarn.unset();
  peer_->require_handshake(kSeed);
  EXPECT_EQ(call(), "io: ZARN handshake failed: FAMILY_SEED not available — cannot perform ZARN handshake");
  EXPECT_TRUE(peer_->wait_for_closed(1, 5s));
  EXPECT_TRUE(peer_->handshake_lines().empty());
  EXPECT_TRUE(peer_->raw_lines().empty());
}

// A wrong seed and a peer told to refuse both end in a rejection carrying the peer's reason, and
// no request reaches the peer in either case.
TEST_F(ZarnHandshakeTest, RejectionsEndTheCallWithoutARequest) {
  peer_->require_handshake("another-seed");
  EXPECT_EQ(call(), "io: ZARN handshake failed: Server rejected handshake: invalid challenge response");
  peer_->require_handshake(kSeed, true);
  EXPECT_EQ(call(), "io: ZARN handshake failed: Server rejected handshake: rejected by peer");
  EXPECT_TRUE(peer_->raw_lines().empty());
}

// The call's 200 ms timeout also covers the handshake. The elapsed-time check shows the call ends
// near that timeout rather than hanging on a server that never answers.
TEST_F(ZarnHandshakeTest, ASilentServerEndsTheCallAtTheTimeout) {
  peer_->script_handshake({Reply::silence()});
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(call(200ms), "timeout: ZARN handshake timed out");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
}

// Expects the four debug steps in order, with the session id and cipher taken from the peer's
// replies, and checks that no captured line, at any level, contains the seed.
TEST_F(ZarnHandshakeTest, LogsItsStepsButNeverTheSecrets) {
  corvelin::testing::LogCapture logs("corvelin_integrations=debug");
  peer_->require_handshake(kSeed);
  EXPECT_EQ(call(), "ok 1");
  EXPECT_EQ(logs.messages("DEBUG", "corvelin_integrations::zarn_client"),
            (std::vector<std::string>{"ZARN client: sent ClientHello",
                                      "ZARN client: received ServerHello session_id=fake-session",
                                      "ZARN client: sent ChallengeResponse",
                                      "ZARN client: handshake COMPLETE session_id=fake-session cipher=chacha20_poly1305"}));
  for (const auto& l : logs.lines()) EXPECT_EQ(l.find(kSeed), std::string::npos) << l;
}

}  // namespace
}  // namespace corvelin::integrations

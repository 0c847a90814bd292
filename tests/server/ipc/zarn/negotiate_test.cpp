/*
 * Tests the zarn.negotiate method as a client sees it. read_negotiate_params checks the params
 * first, then negotiate_cipher weighs them against the session registry, the connection's own
 * session id and the server's cipher floor. The accepted result is rendered with negotiate_result.
 * A refusal from either stage becomes an object with error and message members. The fixture
 * registers a session "own" with a key of 0x5a bytes and a session "keyless" without one, and the
 * tests cover name parsing, error replies, cipher choice, bond type and floor checks, and fresh
 * keys.
 */
#include "server/ipc/zarn/negotiate.hpp"

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "common/base64.hpp"
#include "common/json_read.hpp"
#include "server/ipc/jsonrpc/negotiate_method.hpp"
#include "support/log_capture.hpp"
#include "support/task_runner.hpp"

namespace corvelin::ipc::zarn {
namespace {

using json::Json;

// The exact reply whenever no real cipher is agreed: null cipher, fallback true and an empty
// server nonce.
constexpr std::string_view kNullReply = R"({"cipher":"null","fallback":true,"server_nonce":"","version":"1.0"})";

// A negotiation as the client sees it: the refusal's code and message, or
// the result object; and the keys it agreed.
struct Negotiated {
  Json reply;
  std::optional<SessionKeys> session_keys;
};

// Gives a refusal from either stage the same shape, so the error tables compare plain JSON text.
Json refusal_object(const NegotiateRefusal& refusal) {
  Json out = Json::object();
  out["error"] = refusal.code;
  out["message"] = refusal.message;
  return out;
}

class NegotiateTest : public ::testing::Test {
 protected:
  // Both sessions are registered through the same task runner before any test runs. The key is
  // kept in key_ so the expected session keys can be derived again.
  NegotiateTest() {
    HandshakeKey key{};
    key.fill(0x5a);
    key_ = key;
    run(register_session(*registry_, "own", key_));
    run(register_session(*registry_, "keyless", std::nullopt));
  }

  template <class T>
  T run(Task<T> task) {
    return runner_.run(std::move(task));
  }

  // The outcome for params given as JSON text ("" for no params at all).
  Negotiated negotiate(std::string_view params, std::optional<std::string> own = "own") {
    std::optional<Json> value;
    // Empty text and a JSON null both reach read_negotiate_params as no params, so both get the
    // params_required reply.
    if (!params.empty()) {
      Json parsed = *json::parse_strict(params);
      if (!parsed.is_null()) value = std::move(parsed);
    }
    auto read = read_negotiate_params(value);
    // A params error returns before the registry or the floor is consulted.
    if (!read) return {refusal_object(read.error()), std::nullopt};
    // own is the session id this connection's handshake produced, and nullopt stands for a
    // connection that ran no handshake.
    auto outcome = run(negotiate_cipher(*read, *registry_, own, floor_));
    // The outer expected is a task-level failure that no case expects. The inner one holds either
    // a refusal or the accepted result.
    EXPECT_TRUE(outcome.has_value());
    if (!outcome) return {};
    if (!*outcome) return {refusal_object(outcome->error()), std::nullopt};
    return {negotiate_result(**outcome), (*outcome)->session_keys};
  }
  std::string reply_of(std::string_view params, std::optional<std::string> own = "own") {
    return json::to_compact(negotiate(params, std::move(own)).reply);
  }

  CipherSuite floor_ = CipherSuite::Null;  // the server's, read at start
  corvelin::testing::LogCapture logs_{"corvelin=debug"};
  corvelin::testing::TaskRunner runner_;
  std::shared_ptr<SessionRegistry> registry_ = make_session_registry();
  HandshakeKey key_{};
};

// Each suite accepts three spellings matched exactly, and any other text, including another case
// or a leading blank, parses as Null rather than failing. For bond types, "ionic" and "Metallic"
// are recognised, while "IONIC" falls back to Covalent.
TEST(CipherNames, ParseExactlyAndCaseSensitively) {
  const std::pair<std::string_view, CipherSuite> cases[] = {
      {"chacha20-poly1305", CipherSuite::ChaCha20Poly1305},
      {"chacha20_poly1305", CipherSuite::ChaCha20Poly1305},
      {"ZARN_CHACHA20_POLY1305", CipherSuite::ChaCha20Poly1305},
      {"hmac-plain", CipherSuite::HmacPlain},
      {"hmac_plain", CipherSuite::HmacPlain},
      {"ZARN_HMAC_PLAIN", CipherSuite::HmacPlain},
      {"CHACHA20-POLY1305", CipherSuite::Null},
      {" chacha20-poly1305", CipherSuite::Null},
      {"none", CipherSuite::Null},
      {"", CipherSuite::Null},
  };
  for (const auto& [text, cipher] : cases) EXPECT_EQ(parse_cipher_suite(text), cipher) << text;
  EXPECT_EQ(parse_bond_type("ionic"), BondType::Ionic);
  EXPECT_EQ(parse_bond_type("Metallic"), BondType::Metallic);
  EXPECT_EQ(parse_bond_type("IONIC"), BondType::Covalent);
}

// Checks run in this order: params present, a non-empty string session_id, a decodable
// client_nonce, then a known session. A session registered for another connection, or any session
// when the connection has no own id, reads as unknown.
TEST_F(NegotiateTest, MalformedRequestsAndForeignSessionsGetErrorObjects) {
  const std::string required =
      R"({"error":"params_required","message":"zarn.negotiate requires session_id, client_nonce, ciphers/preferred_cipher"})";
  const std::string invalid = R"({"error":"invalid_session","message":"session_id is required"})";
  const std::string unknown = R"({"error":"unknown_session","message":"session_id not found in registry"})";
  struct Case {
    std::string_view params;
    std::optional<std::string> own;
    std::string reply;
  };
  const std::vector<Case> cases = {
      {"", "own", required},
      {"null", "own", required},
      {"[]", "own", invalid},
      {"{}", "own", invalid},
      {R"({"session_id":""})", "own", invalid},
      {R"({"session_id":7})", "own", invalid},
      {R"({"session_id":"own","client_nonce":"abc"})", "own",
       R"({"error":"invalid_client_nonce","message":"base64 decode failed: Invalid padding"})"},
      {R"({"session_id":"own","client_nonce":"Zm 9v"})", "own",
       R"({"error":"invalid_client_nonce","message":"base64 decode failed: Invalid symbol 32, offset 2."})"},
      // The nonce is read before the session is looked for.
      {R"({"session_id":"nobody","client_nonce":"Z"})", "own",
       R"({"error":"invalid_client_nonce","message":"base64 decode failed: Invalid input length: 1"})"},
      {R"({"session_id":"nobody"})", "nobody", unknown},     // not registered
      {R"({"session_id":"keyless"})", "own", unknown},       // another connection's session
      {R"({"session_id":"own"})", std::nullopt, unknown},    // this connection ran no handshake
  };
  for (const auto& c : cases) EXPECT_EQ(reply_of(c.params, c.own), c.reply) << c.params;
  // Error replies are not logged.
  EXPECT_TRUE(logs_.lines().empty());
}

// Keys are agreed only when chacha20-poly1305 in some spelling appears in the ciphers array, or as
// preferred_cipher when no ciphers member is given. An empty array overrides the preference,
// non-string items are skipped, and an empty client_nonce is accepted.
TEST_F(NegotiateTest, PicksChaChaOnlyFromTheOfferedList) {
  struct Case {
    std::string_view params;
    bool agreed;
  };
  const Case cases[] = {
      {R"({"session_id":"own","ciphers":["hmac-plain"]})", false},
      {R"({"session_id":"own","ciphers":[],"preferred_cipher":"chacha20-poly1305"})", false},
      {R"({"session_id":"own","ciphers":[7,"chacha20_poly1305"]})", true},
      {R"({"session_id":"own","ciphers":["null","hmac-plain","chacha20-poly1305"]})", true},
      {R"({"session_id":"own","preferred_cipher":"ZARN_CHACHA20_POLY1305"})", true},
      {R"({"session_id":"own","ciphers":"chacha20-poly1305"})", false},  // not an array, no preference
      {R"({"session_id":"own"})", false},
      {R"({"session_id":"own","client_nonce":"","ciphers":["chacha20-poly1305"]})", true},
  };
  for (const auto& c : cases) {
    auto outcome = negotiate(c.params);
    EXPECT_EQ(outcome.session_keys.has_value(), c.agreed) << c.params;
    if (!c.agreed) {
      EXPECT_EQ(json::to_compact(outcome.reply), kNullReply) << c.params;
    }
  }
  // The keyless session never gets keys, and no WARN is written for it.
  floor_ = CipherSuite::ChaCha20Poly1305;
  auto keyless = negotiate(R"({"session_id":"keyless","ciphers":["hmac-plain"],"bond_type":"Ionic"})", "keyless");
  EXPECT_EQ(json::to_compact(keyless.reply), kNullReply);
  EXPECT_FALSE(keyless.session_keys.has_value());
  EXPECT_TRUE(logs_.messages("WARN", "corvelin::ipc::transport::negotiate").empty());
  EXPECT_EQ(logs_.messages("INFO", "corvelin::ipc::transport::negotiate").back(),
            "ZARN Phase 3: returning null cipher (no key material or unsupported ciphers) session_id=keyless");
}

// When a weaker cipher is selected, Ionic demands chacha20-poly1305 and Metallic demands
// hmac-plain, and "metallic" is logged as Metallic. "IONIC" parses as Covalent and imposes
// nothing. Each rejection writes one WARN line naming the selected and required ciphers.
TEST_F(NegotiateTest, BondTypeAndFloorRejectWeakerCiphers) {
  struct Case {
    CipherSuite floor;
    std::string_view params;
    std::string warning;  // empty: none
    bool agreed;
  };
  const std::vector<Case> cases = {
      {CipherSuite::Null, R"({"session_id":"own","ciphers":["hmac-plain"],"bond_type":"Ionic"})",
       "bond type requires stronger cipher than negotiated — rejecting bond_type=Ionic selected=null "
       "minimum=chacha20-poly1305",
       false},
      {CipherSuite::Null, R"({"session_id":"own","ciphers":["hmac-plain"],"bond_type":"metallic"})",
       "bond type requires stronger cipher than negotiated — rejecting bond_type=Metallic selected=null "
       "minimum=hmac-plain",
       false},
      {CipherSuite::Null, R"({"session_id":"own","ciphers":["hmac-plain"],"bond_type":"IONIC"})", "", false},
      {CipherSuite::Null, R"({"session_id":"own","ciphers":["chacha20-poly1305"],"bond_type":2})", "", true},
      {CipherSuite::Null, R"({"session_id":"own","ciphers":["chacha20-poly1305"],"bond_type":"Ionic"})", "", true},
      {CipherSuite::ChaCha20Poly1305, R"({"session_id":"own","ciphers":["hmac-plain"]})",
       "server cipher floor not met — rejecting selected=null floor=chacha20-poly1305", false},
      {CipherSuite::HmacPlain, R"({"session_id":"own","ciphers":["chacha20-poly1305"]})", "", true},
  };
  for (const auto& c : cases) {
    // Clearing the logs keeps each case's WARN lines its own.
    logs_.clear();
    floor_ = c.floor;
    auto outcome = negotiate(c.params);
    EXPECT_EQ(outcome.session_keys.has_value(), c.agreed) << c.params;
    const auto warnings = logs_.messages("WARN", "corvelin::ipc::transport::negotiate");
    if (c.warning.empty()) {
      EXPECT_TRUE(warnings.empty()) << c.params;
    } else {
      EXPECT_EQ(warnings, std::vector<std::string>{c.warning}) << c.params;
    }
  }
}

// Two negotiations with identical params each draw a new server nonce, so their keys differ, and
// the registry keeps the keys of the latest one.
TEST_F(NegotiateTest, SuccessDerivesFreshKeysAndStoresTheLastOnes) {
  const std::vector<std::uint8_t> client_nonce = {1, 2, 3, 4, 5};
  const std::string params =
      R"({"session_id":"own","client_nonce":")" + base64::encode(client_nonce) + R"(","ciphers":["chacha20-poly1305"]})";
  auto first = negotiate(params);
  auto second = negotiate(params);
  ASSERT_TRUE(first.session_keys && second.session_keys);

  const auto& reply = second.reply;
  EXPECT_EQ(reply["cipher"], "chacha20-poly1305");
  EXPECT_EQ(reply["fallback"], false);
  EXPECT_EQ(reply["version"], "1.0");
  const std::string nonce_text = reply["server_nonce"];
  // The 32 nonce bytes encode as 11 base64 groups of 4 characters, so 44 characters, the last
  // group padded.
  EXPECT_EQ(nonce_text.size(), 44u);
  EXPECT_NE(first.reply["server_nonce"], reply["server_nonce"]);
  auto server_nonce = base64::decode(nonce_text);
  ASSERT_TRUE(server_nonce.has_value());
  EXPECT_EQ(server_nonce->size(), 32u);
  // The reply has exactly these four members, in the order its items are iterated.
  EXPECT_EQ(json::to_compact(Json::array({"cipher", "fallback", "server_nonce", "version"})),
            json::to_compact([&] {
              Json keys = Json::array();
              for (const auto& item : reply.items()) keys.push_back(item.key());
              return keys;
            }()));

  // The keys are the derivation over the client's and the server's nonces,
  // and the registry holds the second negotiation's.
  EXPECT_EQ(*second.session_keys, *derive_session_keys(key_, client_nonce, *server_nonce));
  EXPECT_NE(*first.session_keys, *second.session_keys);
  auto entry = run(lookup_session(*registry_, "own"));
  ASSERT_TRUE(entry.has_value());
  EXPECT_EQ(entry->session_keys, second.session_keys);
  EXPECT_EQ(entry->cipher, CipherSuite::ChaCha20Poly1305);
  // Each successful negotiation writes one INFO line, so two runs give two identical lines.
  EXPECT_EQ(logs_.messages("INFO", "corvelin::ipc::transport::negotiate"),
            (std::vector<std::string>(2, "ZARN Phase 3 negotiate complete session_id=own cipher=chacha20-poly1305")));
  // Neither the nonce nor any key byte reaches a log line.
  for (const auto& line : logs_.lines()) EXPECT_EQ(line.find(nonce_text), std::string::npos) << line;
}

}  // namespace
}  // namespace corvelin::ipc::zarn

/*
 * Drives server_handshake over in-memory frames with a scripted provider. The server reads the
 * client's hello and calls create_session with the family seed, then sends the result back as the
 * server hello. It then reads the challenge response, relays it to verify, and on success calls
 * negotiate as a notice and sends a completion frame. The tests cover key derivation, fallbacks
 * for missing members, refusals, cut log texts, and the message and frame count of each failure.
 * The fixture unsets FAMILY_SEED and captures debug logs, so each test sets the seed it needs and
 * reads log lines by level and target.
 */
#include "server/ipc/zarn/handshake.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/json_read.hpp"
#include "common/runtime.hpp"
#include "server/ipc/zarn/handshake_messages.hpp"
#include "support/log_capture.hpp"
#include "support/scoped_env.hpp"
#include "support/task_runner.hpp"

namespace corvelin::ipc::zarn {
namespace {

using json::Json;

// Dereferences the parse result unchecked, so every text passed here must be valid JSON.
Json parse(std::string_view text) { return *json::parse_strict(text); }
Payload payload(std::string_view text) { return Payload(text.begin(), text.end()); }
std::string text_of(const Payload& p) { return std::string(p.begin(), p.end()); }

// In-memory frames in both directions and a scripted provider that records
// every call. A missing client frame reads as the end of the stream.
struct Wire {
  // Frames waiting to be read by the handshake, taken from the front. A test queues fewer frames
  // than the steps need to make a read fail.
  std::deque<Payload> from_client;
  std::vector<std::string> to_client;
  // Compared with the number of frames written so far, so 0 fails the first write. The failing
  // write is still recorded as "<failed>", which keeps it in frame counts, and the trigger clears
  // after it fires once.
  std::optional<std::size_t> fail_write_at;  // index of the write that fails
  // Every provider call's method and params in call order, used to check exactly what was relayed.
  std::vector<std::pair<std::string, Json>> calls;
  std::vector<std::expected<Json, TransportError>> answers;  // one per call, in order

  ReadFramePayload reader() {
    return [this]() -> Task<std::expected<Charged<Payload>, IoError>> {
      // An empty queue reads as an unexpected end of file, which is how the read-failure cases are
      // produced.
      if (from_client.empty()) co_return std::unexpected(IoError::custom(IoError::Kind::UnexpectedEof, "unexpected end of file"));
      Payload p = std::move(from_client.front());
      from_client.pop_front();
      co_return Charged<Payload>(std::move(p));
    };
  }
  WriteFramePayload writer() {
    return [this](Payload p) -> Task<std::expected<void, IoError>> {
      if (fail_write_at && *fail_write_at == to_client.size()) {
        fail_write_at.reset();
        to_client.emplace_back("<failed>");
        co_return std::unexpected(IoError::custom(IoError::Kind::BrokenPipe, "Broken pipe (os error 32)"));
      }
      to_client.push_back(text_of(p));
      co_return std::expected<void, IoError>{};
    };
  }
  ProviderCall provider() {
    return [this](std::string method, Json params, MessageGuard*) -> Task<std::expected<Json, TransportError>> {
      calls.emplace_back(std::move(method), std::move(params));
      // A call beyond the scripted answers fails as a provider error rather than reading past the
      // vector.
      if (calls.size() > answers.size()) co_return std::unexpected(TransportError::provider("no answer scripted"));
      co_return answers[calls.size() - 1];
    };
  }
};

class ServerHandshakeTest : public ::testing::Test {
 protected:
  // FAMILY_SEED starts unset, so a test that never sets it runs with no seed and derives no key.
  ServerHandshakeTest() { seed_.unset(); }

  std::expected<HandshakeOutcome, TransportError> run() {
    // Fresh reader, writer and provider callbacks are built over wire_ on every run, so assigning
    // a new Wire between loop cases starts a clean exchange.
    return runner_.run(server_handshake(wire_.reader(), wire_.writer(), wire_.provider()));
  }
  // The usual client: a hello, then an answer to the challenge.
  void client_sends(std::string_view hello, std::string_view answer) {
    wire_.from_client.push_back(payload(hello));
    wire_.from_client.push_back(payload(answer));
  }
  void provider_answers(std::vector<std::expected<Json, TransportError>> answers) { wire_.answers = std::move(answers); }

  static std::expected<Json, TransportError> ok(std::string_view text) { return parse(text); }

  corvelin::testing::ScopedEnv seed_{"FAMILY_SEED"};
  corvelin::testing::LogCapture logs_{"corvelin=debug"};
  Wire wire_;
  corvelin::testing::TaskRunner runner_;
};

// Full success. The hello's client_ephemeral_pub and the answer's response and preferred_cipher go
// to verify along with the token from create_session. The provider's extra member is not passed
// on, and both sent frames have their members in alphabetical order.
TEST_F(ServerHandshakeTest, RelaysEachStepToTheProviderAndDerivesTheKey) {
  seed_.set("0123456789abcdef-family");
  client_sends(R"({"client_ephemeral_pub":"CPUB","protocol":"zarn","version":9})",
               R"( {"response":"RESP","preferred_cipher":"chacha20-poly1305"} )");
  provider_answers({ok(R"({"session_token":"TOK","server_ephemeral_pub":"SPUB","challenge":"CH","extra":1})"),
                    ok(R"({"verified":true,"session_id":"SID","cipher":"chacha20-poly1305"})"), ok("null")});
  auto outcome = run();
  ASSERT_TRUE(outcome.has_value()) << outcome.error().display();
  EXPECT_EQ(outcome->session_id, "SID");
  ASSERT_TRUE(outcome->handshake_key.has_value());
  // The outcome's key must equal one derived directly from the same seed text.
  EXPECT_EQ(*outcome->handshake_key, *handshake_key_from_seed("0123456789abcdef-family"));

  ASSERT_EQ(wire_.calls.size(), 3u);
  EXPECT_EQ(wire_.calls[0].first, "zarn.server.create_session");
  EXPECT_EQ(json::to_compact(wire_.calls[0].second), R"({"family_seed":"0123456789abcdef-family"})");
  EXPECT_EQ(wire_.calls[1].first, "zarn.server.verify");
  EXPECT_EQ(json::to_compact(wire_.calls[1].second),
            R"({"client_ephemeral_pub":"CPUB","preferred_cipher":"chacha20-poly1305","response":"RESP","session_token":"TOK"})");
  EXPECT_EQ(wire_.calls[2].first, "zarn.server.negotiate");
  EXPECT_EQ(json::to_compact(wire_.calls[2].second), R"({"cipher":"chacha20-poly1305","session_token":"TOK"})");

  EXPECT_EQ(wire_.to_client, (std::vector<std::string>{
                                 R"({"challenge":"CH","server_ephemeral_pub":"SPUB","session_token":"TOK"})",
                                 R"({"cipher":"chacha20-poly1305","session_id":"SID","status":"complete"})"}));
  // Completion writes exactly one INFO line and one DEBUG line, each naming the session id.
  EXPECT_EQ(logs_.messages("INFO", "corvelin::ipc::transport::zarn"),
            std::vector<std::string>{"ZARN handshake complete session_id=SID"});
  EXPECT_EQ(logs_.messages("DEBUG", "corvelin::ipc::transport::zarn"),
            std::vector<std::string>{"Handshake key derived — Phase 3 encryption available session_id=SID"});
  // The seed went to the provider, and nowhere else.
  for (const auto& line : logs_.lines()) EXPECT_EQ(line.find("0123456789abcdef"), std::string::npos) << line;
}

// FAMILY_SEED is read once, before create_session. Although the environment changes before verify
// and negotiate, both the create_session params and the derived key still use the original seed.
TEST_F(ServerHandshakeTest, TheKeyComesFromTheSeedTheProviderWasGiven) {
  seed_.set("0123456789abcdef-family");
  client_sends("{}", "{}");
  provider_answers({ok(R"({"session_token":"TOK"})"), ok(R"({"verified":true,"session_id":"SID"})"), ok("null")});
  // FAMILY_SEED changes while the handshake runs, once the session is made.
  ProviderCall recorded = wire_.provider();
  // wire_.calls is empty only for the first call, so the seed changes from the second provider
  // call on.
  ProviderCall changing = [this, recorded](std::string method, Json params, MessageGuard* share) {
    if (!wire_.calls.empty()) seed_.set("another-seed-long-enough");
    return recorded(std::move(method), std::move(params), share);
  };
  auto outcome = runner_.run(server_handshake(wire_.reader(), wire_.writer(), std::move(changing)));
  ASSERT_TRUE(outcome.has_value()) << outcome.error().display();
  EXPECT_EQ(json::to_compact(wire_.calls[0].second), R"({"family_seed":"0123456789abcdef-family"})");
  ASSERT_TRUE(outcome->handshake_key.has_value());
  EXPECT_EQ(*outcome->handshake_key, *handshake_key_from_seed("0123456789abcdef-family"));
}

// Non-object frames and results are accepted. A missing string member becomes "", a missing cipher
// becomes "null", and a failed negotiate call is logged as a warning without failing the
// handshake.
TEST_F(ServerHandshakeTest, FallsBackOnMissingMembersAndStillCompletes) {
  // Any JSON value is a hello; members are taken from objects only.
  client_sends("[1,2]", "7");
  provider_answers({ok("[]"), ok(R"({"verified":true})"), std::unexpected(TransportError::provider("P: timeout"))});
  auto outcome = run();
  ASSERT_TRUE(outcome.has_value()) << outcome.error().display();
  // Without a session id the token stands in; without FAMILY_SEED, no key and no warning.
  EXPECT_EQ(outcome->session_id, "");
  EXPECT_FALSE(outcome->handshake_key.has_value());
  // With FAMILY_SEED unset, the family_seed param is sent as an empty string.
  EXPECT_EQ(json::to_compact(wire_.calls[0].second), R"({"family_seed":""})");
  EXPECT_EQ(json::to_compact(wire_.calls[1].second),
            R"({"client_ephemeral_pub":"","preferred_cipher":"null","response":"","session_token":""})");
  EXPECT_EQ(json::to_compact(wire_.calls[2].second), R"({"cipher":"null","session_token":""})");
  ASSERT_EQ(wire_.to_client.size(), 2u);
  // The exact 61-byte ServerHello of a result with none of its members.
  EXPECT_EQ(wire_.to_client[0], R"({"challenge":"","server_ephemeral_pub":"","session_token":""})");
  EXPECT_EQ(wire_.to_client[0].size(), 61u);
  EXPECT_EQ(wire_.to_client[1], R"({"cipher":"null","session_id":"","status":"complete"})");
  // The negotiate failure appears only as this warning, with the provider error's display text
  // appended.
  EXPECT_EQ(logs_.messages("WARN", "corvelin::ipc::transport::zarn"),
            std::vector<std::string>{"zarn.server.negotiate call to provider failed: provider: P: timeout"});
}

// A session_id present in the verify result but empty is kept as is, rather than replaced by the
// token "TOK".
TEST_F(ServerHandshakeTest, AnEmptySessionIdFromTheProviderIsKept) {
  seed_.set("0123456789abcde");  // 15 bytes: completes without a key, with the warning
  client_sends("{}", "{}");
  provider_answers({ok(R"({"session_token":"TOK"})"), ok(R"({"verified":true,"session_id":""})"), ok("{}")});
  auto outcome = run();
  ASSERT_TRUE(outcome.has_value());
  EXPECT_EQ(outcome->session_id, "");
  EXPECT_FALSE(outcome->handshake_key.has_value());
  // A seed under 16 bytes gives no key and exactly one warning, while the handshake still
  // completes.
  EXPECT_EQ(logs_.messages("WARN", "corvelin::ipc::transport::zarn"),
            std::vector<std::string>{"FAMILY_SEED too short for ZARN key derivation (minimum 16 bytes)"});
}

// Log lines cut a peer's long text to 256 bytes, followed by an ellipsis and the full byte count.
// The outcome and the completion frame keep the text whole.
TEST_F(ServerHandshakeTest, APeersLongTextsAreCutInLogLinesOnly) {
  const std::string long_id(100000, 's');
  const std::string long_failure(100000, 'f');
  client_sends("{}", "{}");
  provider_answers({ok("{}"), ok(R"({"verified":true,"session_id":")" + long_id + R"("})"),
                    std::unexpected(TransportError::provider(long_failure))});
  auto outcome = run();
  ASSERT_TRUE(outcome.has_value());
  EXPECT_EQ(outcome->session_id, long_id);  // the session keeps its id whole
  EXPECT_EQ(wire_.to_client[1], R"({"cipher":"null","session_id":")" + long_id + R"(","status":"complete"})");
  EXPECT_EQ(logs_.messages("INFO", "corvelin::ipc::transport::zarn"),
            std::vector<std::string>{"ZARN handshake complete session_id=" + std::string(256, 's') +
                                     "… (cut, 100000 bytes)"});
  // The cut applies to the whole error display: "provider: " is 10 bytes and the message 100000,
  // so 100010 bytes in all, and the 256 bytes kept are those 10 plus 246 'f'.
  EXPECT_EQ(logs_.messages("WARN", "corvelin::ipc::transport::zarn"),
            std::vector<std::string>{"zarn.server.negotiate call to provider failed: provider: " +
                                     std::string(246, 'f') + "… (cut, 100010 bytes)"});
}

// Any verify result other than a boolean verified true is a refusal. The client gets a
// handshake_failed frame whose reason is the provider's error when that is a string, and "unknown"
// otherwise. Negotiate is not called, and the returned error carries the same reason.
TEST_F(ServerHandshakeTest, ARefusalIsToldToTheClientOnly) {
  struct Case {
    std::string_view verify_result;
    std::string_view frame;
  };
  const Case cases[] = {
      {R"({"verified":"true"})", R"({"error":"handshake_failed","reason":"unknown"})"},
      {R"({"verified":1,"error":7})", R"({"error":"handshake_failed","reason":"unknown"})"},
      {R"({"verified":false,"error":"bad proof"})", R"({"error":"handshake_failed","reason":"bad proof"})"},
      {R"("verified")", R"({"error":"handshake_failed","reason":"unknown"})"},
  };
  for (const auto& c : cases) {
    // A new Wire per case clears the queues, the call records and the scripted answers.
    wire_ = Wire{};
    client_sends(R"({"client_ephemeral_pub":"CPUB"})", R"({"response":"R"})");
    provider_answers({ok(R"({"session_token":"TOK"})"), ok(c.verify_result)});
    auto outcome = run();
    ASSERT_FALSE(outcome.has_value()) << c.verify_result;
    const std::string reason = parse(c.frame)["reason"];
    EXPECT_EQ(outcome.error().display(), "handshake: verify failed: " + reason);
    // Two frames are sent: the server hello, then the refusal.
    ASSERT_EQ(wire_.to_client.size(), 2u);
    EXPECT_EQ(wire_.to_client[1], c.frame);
    EXPECT_EQ(wire_.calls.size(), 2u);  // no negotiate notice
  }
  // The 47-byte refusal without a reason of the provider's own.
  EXPECT_EQ(std::string_view(R"({"error":"handshake_failed","reason":"unknown"})").size(), 47u);

  // A refusal that cannot be delivered is logged; the error stays the refusal.
  wire_ = Wire{};
  // Index 1 fails the second write, which is the refusal frame sent after the server hello.
  wire_.fail_write_at = 1;
  client_sends("{}", "{}");
  provider_answers({ok("{}"), ok(R"({"verified":false,"error":"no"})")});
  auto undelivered = run();
  ASSERT_FALSE(undelivered.has_value());
  // The refusal is returned even though its frame was not delivered, and the write failure appears
  // only in the WARN log.
  EXPECT_EQ(undelivered.error().display(), "handshake: verify failed: no");
  EXPECT_EQ(logs_.messages("WARN", "corvelin::ipc::transport::zarn"),
            std::vector<std::string>{"failed to send handshake error frame to peer: Broken pipe (os error 32)"});
}

// Each step's failure ends the run with a message naming the step and the underlying error, and
// provider errors pass through without a handshake prefix. frames_sent counts attempted writes,
// including the one that failed.
TEST_F(ServerHandshakeTest, EachFailureEndsTheRunWithItsOwnText) {
  struct Case {
    std::vector<std::string_view> client;
    std::vector<std::expected<Json, TransportError>> answers;
    std::optional<std::size_t> failing_write;
    std::string error;
    std::size_t frames_sent;
  };
  const auto refused = std::unexpected(TransportError::provider(R"(Uds { path: "/p.sock" }: io: connection refused)"));
  // A shorter client list makes a later read hit end of file. failing_write 0 breaks the server
  // hello, and 1 breaks the completion frame after verify succeeds.
  const std::vector<Case> cases = {
      {{}, {}, {}, "handshake: read ClientHello: unexpected end of file", 0},
      {{"{"}, {}, {}, "handshake: parse ClientHello: EOF while parsing an object at line 1 column 1", 0},
      {{"{} x"}, {}, {}, "handshake: parse ClientHello: trailing characters at line 1 column 4", 0},
      {{"{}"}, {refused}, {}, R"(provider: Uds { path: "/p.sock" }: io: connection refused)", 0},
      {{"{}"}, {ok("{}")}, 0, "handshake: write ServerHello: Broken pipe (os error 32)", 1},
      {{"{}"}, {ok("{}")}, {}, "handshake: read ChallengeResponse: unexpected end of file", 1},
      {{"{}", ""}, {ok("{}")}, {}, "handshake: parse ChallengeResponse: EOF while parsing a value at line 1 column 0", 1},
      {{"{}", "{}"}, {ok("{}"), refused}, {}, R"(provider: Uds { path: "/p.sock" }: io: connection refused)", 1},
      {{"{}", "{}"}, {ok("{}"), ok(R"({"verified":true})"), ok("{}")}, 1,
       "handshake: write Complete: Broken pipe (os error 32)", 2},
  };
  for (const auto& c : cases) {
    wire_ = Wire{};
    // The client frames are queued in order: hello first, then the challenge response.
    for (auto frame : c.client) wire_.from_client.push_back(payload(frame));
    wire_.answers = c.answers;
    wire_.fail_write_at = c.failing_write;
    auto outcome = run();
    ASSERT_FALSE(outcome.has_value()) << c.error;
    EXPECT_EQ(outcome.error().display(), c.error);
    EXPECT_EQ(wire_.to_client.size(), c.frames_sent) << c.error;
  }
  // No failing case writes the INFO completion line.
  EXPECT_TRUE(logs_.messages("INFO", "corvelin::ipc::transport::zarn").empty());
}

}  // namespace
}  // namespace corvelin::ipc::zarn

/*
 * Tests protocol negotiation both as plain functions and on a live connection.
 * parse_protocol_list, choose_protocol and format_protocol_reply are checked on their own. The
 * fixture tests spawn handle_connection_with over a socket pair with echo handlers, send a line
 * that starts with 'P', and check the answer line, the negotiation and transport log targets, and
 * that JSON-RPC then serves what follows. The log capture and the echo record are shared by all
 * connections of a test, so each case in a loop clears them before connecting.
 */
#include "server/ipc/protocol_negotiation.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <thread>
#include <utility>
#include <vector>

#include "common/runtime.hpp"
#include "server/ipc/connections.hpp"
#include "support/socket_peer.hpp"
#include "support/stream_pair.hpp"
#include "support/eventually.hpp"
#include "support/line_handlers.hpp"
#include "support/log_capture.hpp"
#include "support/task_runner.hpp"

namespace corvelin::ipc {
namespace {

using namespace std::chrono_literals;
using corvelin::ipc::testing::SocketPeer;
using corvelin::testing::LogCapture;
using Kinds = std::vector<ProtocolKind>;

// Names match whatever their case, hyphen or underscore, with padding around each item trimmed
// (the multi-byte padding of one case too); empty items are skipped but duplicates kept, and a
// name split by a space is unknown, so such an offer yields an empty list.
TEST(ProtocolListTest, YieldsTheKnownNamesInTheOffersOrder) {
  const struct {
    std::string_view list;
    Kinds kinds;
  } cases[] = {
      {"json-rpc, BINARY", {ProtocolKind::JsonRpc, ProtocolKind::BinaryRpc}},
      {"  binary , jsonrpc", {ProtocolKind::BinaryRpc, ProtocolKind::JsonRpc}},
      {"binrpc,json_rpc\t", {ProtocolKind::BinaryRpc, ProtocolKind::JsonRpc}},
      {"jsonrpc,,jsonrpc,", {ProtocolKind::JsonRpc, ProtocolKind::JsonRpc}},
      {"\xc2\xa0JsonRpc\xc2\xa0", {ProtocolKind::JsonRpc}},
      {"xml,foo", {}},
      {"bin rpc, json rpc", {}},
      {"", {}},
  };
  for (const auto& c : cases) {
    // The offer text is streamed with a failure so the failing case shows even outside a trace.
    EXPECT_EQ(parse_protocol_list(c.list), c.kinds) << c.list;
  }
}

TEST(ProtocolListTest, TheClientsFirstKnownNameIsChosenAndAnswered) {
  EXPECT_EQ(choose_protocol({ProtocolKind::JsonRpc, ProtocolKind::BinaryRpc}), ProtocolKind::JsonRpc);
  EXPECT_EQ(choose_protocol({ProtocolKind::BinaryRpc, ProtocolKind::JsonRpc}), ProtocolKind::BinaryRpc);
  // An empty list still yields JsonRpc, so a client that names nothing known is answered as if it
  // had offered JSON-RPC.
  EXPECT_EQ(choose_protocol({}), ProtocolKind::JsonRpc);
  // The reply always uses the short lowercase spelling, whatever spelling the client offered.
  EXPECT_EQ(format_protocol_reply(ProtocolKind::JsonRpc), "PROTOCOL: jsonrpc\n");
  EXPECT_EQ(format_protocol_reply(ProtocolKind::BinaryRpc), "PROTOCOL: binrpc\n");
}

// Each connect() spawns a fresh connection on the shared runner, while logs_ and seen_ outlive it,
// so cases accumulate both unless they clear them.
class NegotiationTest : public ::testing::Test {
 protected:
  // A connection served by handle_connection, as a Unix-socket client.
  SocketPeer connect() {
    // The server end of the pair moves into the spawned task; the test keeps only the client end.
    auto [stream, peer] = testing::stream_pair(runner_.executor());
    rt::spawn(runner_.executor(),
              testing::handle_connection_with(std::move(stream), unix_peer(), services_, testing::echo_handlers(seen_)),
              "test");
    return std::move(peer);
  }

  // Lines the echo handlers received, in order; each is answered with the line plus '!', as the
  // 'x!' replies show.
  std::vector<std::string> seen() {
    return seen_->seen_lines();
  }

  // Polls, because the server logs on the runner's thread and may do so after the client has
  // already read the reply.
  bool logged(std::string_view level, std::string_view target, const std::string& message) {
    return corvelin::testing::eventually([&] {
      const auto messages = logs_.messages(level, target);
      return std::ranges::find(messages, message) != messages.end();
    });
  }

  static constexpr std::string_view kNegotiation = "corvelin::ipc::protocol_negotiation";
  static constexpr std::string_view kTransport = "corvelin::ipc::transport";

  LogCapture logs_{"corvelin::ipc=debug"};
  std::shared_ptr<testing::Echoed> seen_ = std::make_shared<testing::Echoed>();
  std::shared_ptr<const Services> services_ = std::make_shared<const Services>();
  corvelin::testing::TaskRunner runner_;
};

TEST_F(NegotiationTest, AnswersAnOfferAndGoesOnInJsonRpc) {
  // The last case is one space shorter than the 'offer longer than 8 KiB' case below: 18 + 8175 =
  // 8193 characters before the newline are still read, while 8194 close the connection.
  const struct {
    std::string offer;
    std::string answer;
  } cases[] = {
      {"PROTOCOLS: jsonrpc\n", "PROTOCOL: jsonrpc\n"},
      {"PROTOCOLS: json-rpc, BINARY\r\n", "PROTOCOL: jsonrpc\n"},
      {"PROTOCOLS: JSON-RPC \t\n", "PROTOCOL: jsonrpc\n"},
      // The longest offer line that is still read.
      {"PROTOCOLS: jsonrpc" + std::string(8192 - 17, ' ') + "\n", "PROTOCOL: jsonrpc\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.offer.substr(0, 40));
    logs_.clear();
    SocketPeer peer = connect();
    ASSERT_TRUE(peer.send(c.offer));
    EXPECT_EQ(peer.read_line(), c.answer);
    // The INFO line is polled; once it is there the DEBUG lines are checked directly, each
    // expected exactly once.
    EXPECT_TRUE(logged("INFO", kNegotiation, "G65 protocol selected: jsonrpc"));
    EXPECT_EQ(logs_.messages("DEBUG", kNegotiation), std::vector<std::string>{"G65 negotiated: jsonrpc"});
    EXPECT_EQ(logs_.messages("DEBUG", kTransport),
              std::vector<std::string>{"G65 protocol negotiation candidate (first byte 'P')"});
    // An echoed reply shows the negotiation consumed only its own line and left JSON-RPC to read
    // the rest.
    ASSERT_TRUE(peer.send("x\n"));
    EXPECT_EQ(peer.read_line(), "x!\n");
  }
}

TEST_F(NegotiationTest, FallsBackToJsonRpcWithoutAnAnswerWhenTheOfferFails) {
  // The warning quotes the line without its line ending and with trailing spaces trimmed; a long
  // line is capped: 'P' plus 4000 x's is 4001 bytes, of which the first 256 are logged before the
  // ellipsis.
  const struct {
    std::string line;  // after the "P"
    std::optional<std::string> warning;
  } cases[] = {
      {"ROTOCOLS: foo, xml\n", std::nullopt},
      {"ROTOCOLS:jsonrpc\n", "G65: first byte was 'P' but line is not PROTOCOLS: PROTOCOLS:jsonrpc"},
      {"rotocols: jsonrpc\n", "G65: first byte was 'P' but line is not PROTOCOLS: Protocols: jsonrpc"},
      {"ROTOCOLS:    \n", "G65: first byte was 'P' but line is not PROTOCOLS: PROTOCOLS:"},
      {"OST / HTTP/1.1\r\n", "G65: first byte was 'P' but line is not PROTOCOLS: POST / HTTP/1.1"},
      {"ROTOCOLS: json\xffrpc\n", "G65 negotiation read error: stream did not contain valid UTF-8"},
      // A client's long line is cut in the log, with its full length.
      {std::string(4000, 'x') + "\n",
       "G65: first byte was 'P' but line is not PROTOCOLS: P" + std::string(255, 'x') + "\u2026 (cut, 4001 bytes)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    logs_.clear();
    seen_->clear();
    SocketPeer peer = connect();
    ASSERT_TRUE(peer.send("P" + c.line));
    // A warning shows the offer was read; without one there is nothing to poll, hence the fixed
    // sleep before the next line.
    if (c.warning) {
      ASSERT_TRUE(logged("WARN", kNegotiation, *c.warning));
    } else {
      std::this_thread::sleep_for(100ms);  // nothing to wait for but the offer being read
    }
    ASSERT_TRUE(peer.send("x\n"));
    peer.finish();
    EXPECT_EQ(peer.read_until_closed(), "x!\n");  // no answer line before the reply
    EXPECT_EQ(seen(), std::vector<std::string>{"x"});
    // No failed offer logs a protocol selection, and the offer naming only unknown protocols logs
    // no warning either.
    EXPECT_TRUE(logs_.messages("INFO", kNegotiation).empty());
  }
}

TEST_F(NegotiationTest, AnOfferThatDoesNotArriveWithinTheDeadlineFallsBack) {
  // Neither input ends in a newline, so only the deadline can end the read of the offer.
  for (const std::string partial : {"", "ROTOCOLS: json"}) {
    SCOPED_TRACE(partial);
    logs_.clear();
    seen_->clear();
    SocketPeer peer = connect();
    const auto sent = std::chrono::steady_clock::now();
    ASSERT_TRUE(peer.send("P" + partial));
    ASSERT_TRUE(logged("DEBUG", kNegotiation, "G65 negotiation timed out — fallback to JSON-RPC"));
    // At least 95 ms must pass before the fallback, so the offer is not abandoned as soon as it
    // stalls.
    EXPECT_GE(std::chrono::steady_clock::now() - sent, 95ms);
    // What had arrived of the line is gone; JSON-RPC reads what follows.
    ASSERT_TRUE(peer.send("x\n"));
    EXPECT_EQ(peer.read_line(), "x!\n");
    EXPECT_EQ(seen(), std::vector<std::string>{"x"});
  }
}

TEST_F(NegotiationTest, ServesWhatFollowsTheLineInTheSameWrite) {
  const std::string long_request(1000, 'y');  // past the reader's small buffer
  const struct {
    std::string input;  // one write, then the end of input
    std::string written;
    std::vector<std::string> seen;
  } cases[] = {
      {"PROTOCOLS: jsonrpc\na\nb", "PROTOCOL: jsonrpc\na!\nb!\n", {"a", "b"}},
      {"PROTOCOLS: jsonrpc\r\n" + long_request + "\n", "PROTOCOL: jsonrpc\n" + long_request + "!\n", {long_request}},
      {"PROTOCOLS: foo\na\n", "a!\n", {"a"}},
      {"POST / HTTP/1.1\r\na\n", "a!\n", {"a"}},
      // An unreadable line takes what came with it along.
      {"PROTOCOLS: json\xffrpc\na\n", "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input.substr(0, 40));
    seen_->clear();
    SocketPeer peer = connect();
    ASSERT_TRUE(peer.send(c.input));
    peer.finish();
    // Answer and replies all come from one write, so what the reader took in past the offer line
    // must be passed on to JSON-RPC, not dropped; after an unreadable offer nothing at all is
    // served.
    EXPECT_EQ(peer.read_until_closed(), c.written);
    EXPECT_EQ(seen(), c.seen);
  }
}

TEST_F(NegotiationTest, ClosesTheConnectionWhenNothingCanFollow) {
  const struct {
    std::string name;
    std::string input;  // the whole input, then the end of it
    std::string written;
    std::optional<std::tuple<std::string_view, std::string_view, std::string>> line;  // level, target, message
  } cases[] = {
      {"offer longer than 8 KiB", "PROTOCOLS: jsonrpc" + std::string(8192 - 16, ' ') + "\n", "",
       std::tuple{"WARN", kNegotiation, std::string("G65 negotiation line longer than 8192 bytes — closing connection")}},
      // Without a core behind it the binary channel cannot answer.
      {"binary chosen", "PROTOCOLS: binary,jsonrpc\n", "PROTOCOL: binrpc\n",
       std::tuple{"INFO", kTransport, std::string("G65 → binrpc on UDS")}},
      {"input ends after the offer", "PROTOCOLS: jsonrpc", "PROTOCOL: jsonrpc\n", std::nullopt},
      {"input ends before the offer", "P", "", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    logs_.clear();
    SocketPeer peer = connect();
    ASSERT_TRUE(peer.send(c.input));
    peer.finish();
    // Choosing binary still writes its answer before closing, and an offer cut off by the end of
    // input is still answered, while a lone 'P' gets nothing.
    EXPECT_EQ(peer.read_until_closed(), c.written);
    if (c.line) {
      EXPECT_TRUE(logged(std::get<0>(*c.line), std::get<1>(*c.line), std::get<2>(*c.line)));
    }
    // No case here ever reaches the JSON-RPC handlers.
    EXPECT_TRUE(seen().empty());
  }
}

}  // namespace
}  // namespace corvelin::ipc

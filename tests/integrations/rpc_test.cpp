/*
 * Exercises RpcClient::dispatch_call and RpcClient::call against FakePeer servers over Unix
 * sockets and TCP. Each outcome is folded into one string by describe, so a test compares a whole
 * result or error in one check. The RpcClientTest fixture owns a temporary directory for socket
 * paths and a TaskRunner that drives each call's task to completion. RpcOverTransport runs the
 * same tests once per transport. The tests cover how the first reply line is read, budget charging
 * of request lines, the reply-size cap, deadlines, request ids, connect error texts, backlog
 * retries, cancellation and the forms of RpcError.
 */
#include "integrations/rpc.hpp"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "common/json_read.hpp"
#include "common/json_write.hpp"
#include "common/message_budget.hpp"
#include "common/runtime.hpp"
#include "support/address_space.hpp"
#include "support/fake_peer.hpp"
#include "support/log_capture.hpp"
#include "support/task_runner.hpp"
#include "support/temp_dir.hpp"

namespace corvelin::integrations {
namespace {

using namespace std::chrono_literals;
using json::Json;
using corvelin::testing::FakePeer;
using Reply = FakePeer::Reply;
using Outcome = std::expected<Json, RpcError>;

// "ok <compact JSON>" or the error's display text: one string to compare.
std::string describe(const Outcome& r) { return r ? "ok " + json::to_compact(*r) : r.error().display(); }

// Turns a JSON literal written in a test into a Json value with the strict parser, taking the
// parsed value directly.
Json parse(std::string_view text) { return *json::parse_strict(text); }

// Shared base for the RPC tests: socket paths live in dir_, and every call is run to completion on
// runner_.
class RpcClientTest : public ::testing::Test {
 protected:
  // Runs one dispatch_call on the fixture's runner and waits for its outcome; a five-second
  // timeout and no zarn are the defaults, so most tests pass only an endpoint and a method.
  Outcome call(TransportEndpoint endpoint, std::string method, std::optional<Json> params = std::nullopt,
               std::chrono::milliseconds timeout = 5s, bool zarn = false) {
    return runner_.run(
        RpcClient::dispatch_call(std::move(endpoint), std::move(method), std::move(params), timeout, zarn));
  }

  // The peer listens at peer.sock inside the fixture's temporary directory, so the path is unique
  // to each test.
  std::unique_ptr<FakePeer> unix_peer() { return FakePeer::unix_socket((dir_.path() / "peer.sock").string()); }

  // Holds the socket files and plain files that the tests create under its path.
  corvelin::testing::TempDir dir_;
  // Drives the coroutine tasks that the tests hand to run, and supplies the executor for spawned
  // calls.
  corvelin::testing::TaskRunner runner_;
};

// Selects which FakePeer factory a parameterised test uses.
enum class Transport { Unix, Tcp };

// Runs each TEST_P once per Transport value, through the same call helper.
class RpcOverTransport : public RpcClientTest, public ::testing::WithParamInterface<Transport> {
 protected:
  // Makes a Unix-socket peer in the temporary directory or a TCP peer, according to the test's
  // parameter.
  std::unique_ptr<FakePeer> peer() { return GetParam() == Transport::Unix ? unix_peer() : FakePeer::tcp(); }
};

// The name generator gives readable suffixes such as RpcOverTransport/ReadsTheFirstReplyLine/Unix
// in place of index numbers.
INSTANTIATE_TEST_SUITE_P(Transports, RpcOverTransport, ::testing::Values(Transport::Unix, Transport::Tcp),
                         [](const auto& test) { return test.param == Transport::Unix ? "Unix" : "Tcp"; });

// Feeds each reply form to the client and checks the text that describe makes of the outcome.
TEST_P(RpcOverTransport, ReadsTheFirstReplyLine) {
  struct Case {
    Reply reply;
    std::string expected;
  };
  // Only JSON null counts as a missing result: false, 0, "" and [] all come back ok. An error
  // object wins over a result beside it, and an explicit null error is ignored. Only the first
  // line is read, so a second line is never seen. An empty line and a closed connection both give
  // the same EOF parse error. A byte that is not UTF-8 fails at the read, as an io error and not a
  // parse error.
  const std::vector<Case> cases = {
      {Reply::result(parse(R"({"a":[1,2]})")), R"(ok {"a":[1,2]})"},
      {Reply::error(-32000, "boom"), "rpc -32000: boom"},
      {Reply::null_result(), "parse: null result"},
      {Reply::result(false), "ok false"},
      {Reply::result(0), "ok 0"},
      {Reply::result(""), R"(ok "")"},
      {Reply::result(Json::array()), "ok []"},
      // Foreign id, no "jsonrpc", blanks and a carriage return around the value.
      {Reply::raw_line("  {\"result\":7,\"id\":99}\r"), "ok 7"},
      {Reply::raw_line(R"({"jsonrpc":"2.0","id":1})"), "parse: null result"},
      {Reply::raw_line(R"({"result":1,"error":{"code":-1,"message":"m","data":{}}})"), "rpc -1: m"},
      {Reply::raw_line(R"({"result":1,"error":null})"), "ok 1"},
      {Reply::raw_line("{\"result\":1}\n{\"result\":2}"), "ok 1"},
      {Reply::raw_line("garbage"), "parse: response: expected value at line 1 column 1"},
      {Reply::raw_line("{\"result\":1} 2"), "parse: response: trailing characters at line 1 column 14"},
      {Reply::raw_line("5"), "parse: response: invalid type: integer `5`, expected struct RpcResponse"},
      {Reply::raw_line(R"({"error":{"message":"m"}})"), "parse: response: missing field `code`"},
      {Reply::raw_line(R"({"error":{"code":2147483648,"message":"m"}})"),
       "parse: response: invalid value: integer `2147483648`, expected i32"},
      {Reply::raw_line(R"({"error":"x","result":1})"),
       "parse: response: invalid type: string \"x\", expected struct RpcResponseError"},
      {Reply::raw_line(""), "parse: response: EOF while parsing a value at line 1 column 0"},
      {Reply::close_without_answer(), "parse: response: EOF while parsing a value at line 1 column 0"},
      {Reply::raw_line("{\"result\":\"\xff\"}"), "io: read: stream did not contain valid UTF-8"},
  };
  // One peer serves every case; answer replaces the reply for "m" before each call.
  auto p = peer();
  for (const auto& c : cases) {
    p->answer("m", c.reply);
    // On failure the message shows the case's reply value and raw text, because describe alone
    // does not say which case failed.
    EXPECT_EQ(describe(call(p->endpoint(), "m")), c.expected) << json::to_compact(c.reply.value) << c.reply.text;
  }
  // A method with no registered answer gets the peer's own -32601 error, passed through unchanged
  // as an rpc error.
  EXPECT_EQ(describe(call(p->endpoint(), "unknown")), "rpc -32601: Method not found");
}

// A request carrying a peer's texts counts against the peer's share as its
// line is written out: past the budget nothing is sent, and either way the
// line's charge is gone once the call returns.
TEST_F(RpcClientTest, ARequestLineCountsAgainstTheShareGiven) {
  auto p = unix_peer();
  p->answer("m", Reply::result(1));
  // The 256 KiB text makes the request line a little over 256 KiB, which lies between the two
  // limits below.
  const Json params = {{"text", std::string(256 * 1024, 't')}};
  // 1 MiB admits the line and 64 KiB refuses it, so the loop covers both branches on the same
  // peer.
  for (const std::uint64_t limit : {std::uint64_t{1} << 20, std::uint64_t{64} * 1024}) {
    SCOPED_TRACE(limit);
    MessageBudget budget(limit);
    MessageGuard share(budget);
    // received() grows across iterations on the shared peer, so the count is compared to its value
    // before this call.
    const auto sent_before = p->received().size();
    const auto outcome = runner_.run(RpcClient::dispatch_call(p->endpoint(), "m", params, 5s, false, &share));
    // 512 KiB is only a threshold that separates the two limits; the budget itself is what the
    // client checks.
    if (limit > 512 * 1024) {
      EXPECT_EQ(describe(outcome), "ok 1");
      EXPECT_EQ(p->received().size(), sent_before + 1);
    } else {
      EXPECT_EQ(describe(outcome), "io: the request would pass the message budget");
      EXPECT_EQ(p->received().size(), sent_before);
    }
    // A held count of zero in both branches shows that the charge is released after a refusal as
    // well as after a reply.
    EXPECT_EQ(share.held(), 0u);
  }
}

// A peer that never ends its line must be cut off by the size cap (16777216 bytes, that is 16
// MiB); the 30-second timeout is long enough that the cap, not the clock, ends the call.
TEST_P(RpcOverTransport, CapsAnEndlessReplyLine) {
  auto p = peer();
  p->answer("m", Reply::endless_line());
  EXPECT_EQ(describe(call(p->endpoint(), "m", std::nullopt, 30s)), "io: read: reply line exceeds 16777216 bytes");
  // The call hung up on the peer instead of reading on.
  EXPECT_TRUE(p->wait_for_closed(1, 5s));
}

// With a 200 ms timeout and a peer that never answers, the call must fail with the read timeout
// and close its connection.
TEST_P(RpcOverTransport, GivesUpOnASilentPeerAtTheTimeout) {
  auto p = peer();
  p->answer("m", Reply::silence());
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(describe(call(p->endpoint(), "m", std::nullopt, 200ms)), "timeout: reading response");
  const auto elapsed = std::chrono::steady_clock::now() - start;
  // The lower bound allows 10 ms of clock slack, and the upper bound is loose so that slow
  // machines pass.
  EXPECT_GE(elapsed, 190ms);
  EXPECT_LT(elapsed, 3s);
  EXPECT_TRUE(p->wait_for_closed(1, 5s));
}

// milliseconds::max() would overflow if added to the current time; the call must treat it as no
// deadline, so a reply 50 ms later still arrives.
TEST_P(RpcOverTransport, ATimeoutBeyondTheClockMeansNoDeadline) {
  auto p = peer();
  p->answer("m", Reply::result(1).after(50ms));
  EXPECT_EQ(describe(call(p->endpoint(), "m", std::nullopt, std::chrono::milliseconds::max())), "ok 1");
}

// wait_for_requests shows that the request line was written even with a zero timeout, before the
// read timed out.
TEST_F(RpcClientTest, AZeroTimeoutLetsOnlyImmediateStepsThrough) {
  auto p = unix_peer();
  p->answer("m", Reply::silence());
  // A Unix-socket connect completes at once, so only the reply read times out.
  EXPECT_EQ(describe(call(p->endpoint(), "m", std::nullopt, 0ms)), "timeout: reading response");
  EXPECT_TRUE(p->wait_for_requests(1, 5s));
}

// The params are built with b before a and with nested d before c; the expected line has keys in
// sorted order, and a call without params has no params key at all.
TEST_F(RpcClientTest, WritesRequestsInDeclaredOrderWithProcessWideIds) {
  auto uds = unix_peer();
  auto tcp = FakePeer::tcp();
  uds->answer("first", Reply::result(true));
  tcp->answer("second", Reply::result(true));
  Json params = Json::object();
  params["b"] = 2;
  params["a"] = parse(R"({"d":1,"c":[]})");
  ASSERT_TRUE(call(uds->endpoint(), "first", params).has_value());
  // A call that never connects takes no id.
  EXPECT_FALSE(call(TransportEndpoint::uds((dir_.path() / "missing.sock").string()), "lost").has_value());
  ASSERT_TRUE(call(tcp->endpoint(), "second").has_value());

  ASSERT_EQ(uds->raw_lines().size(), 1u);
  ASSERT_EQ(tcp->raw_lines().size(), 1u);
  std::smatch first;
  const std::string first_line = uds->raw_lines()[0];
  ASSERT_TRUE(std::regex_match(
      first_line, first,
      std::regex(R"re(\{"jsonrpc":"2\.0","method":"first","params":\{"a":\{"c":\[\],"d":1\},"b":2\},"id":(\d+)\})re")))
      << first_line;
  // The first id is taken from the written line rather than fixed, since ids are shared by the
  // whole process and earlier tests used some.
  const auto id = std::stoull(first[1]);
  EXPECT_EQ(tcp->raw_lines()[0], fmt::format(R"({{"jsonrpc":"2.0","method":"second","id":{}}})", id + 1));
}

// Each connect failure must name the address it tried, followed by the operating system's text and
// error number.
TEST_F(RpcClientTest, ReportsConnectFailuresWithTheAddress) {
  const std::string missing = (dir_.path() / "missing.sock").string();
  EXPECT_EQ(describe(call(TransportEndpoint::uds(missing), "m")),
            fmt::format("io: connect {}: No such file or directory (os error 2)", missing));

  const std::string plain_file = (dir_.path() / "plain").string();
  // Connecting to a path that holds an ordinary file, not a socket, is refused by Linux with
  // ECONNREFUSED.
  corvelin::testing::write_file(plain_file, "");
  EXPECT_EQ(describe(call(TransportEndpoint::uds(plain_file), "m")),
            fmt::format("io: connect {}: Connection refused (os error 111)", plain_file));

  // Linux sun_path holds 108 bytes including the terminating zero, so a path of 108 bytes cannot
  // fit.
  const std::string long_path = "/tmp/" + std::string(103, 'x');  // 108 bytes
  EXPECT_EQ(describe(call(TransportEndpoint::uds(long_path), "m")),
            fmt::format("io: connect {}: path must be shorter than SUN_LEN", long_path));

  // Binding port 0 gets a free port from the kernel; the acceptor closes at the end of the block,
  // which leaves that port with no listener.
  std::uint16_t closed_port = 0;
  {
    asio::io_context io;
    asio::ip::tcp::acceptor a(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    closed_port = a.local_endpoint().port();
  }
  EXPECT_EQ(describe(call(TransportEndpoint::tcp("127.0.0.1", closed_port), "m")),
            fmt::format("io: connect 127.0.0.1:{}: Connection refused (os error 111)", closed_port));

  // An empty host prints as ":1" and fails in name lookup.
  EXPECT_EQ(describe(call(TransportEndpoint::tcp("", 1), "m")), "io: connect :1: Host not found (authoritative)");
  // Only the prefix is checked, because the resolver's wording for an unknown name differs between
  // systems.
  const auto unresolvable = describe(call(TransportEndpoint::tcp("nonexistent.invalid", 1), "m"));
  EXPECT_TRUE(unresolvable.starts_with("io: connect nonexistent.invalid:1: ")) << unresolvable;
}

// A host name goes through the resolver; localhost must reach the peer listening on 127.0.0.1.
TEST_F(RpcClientTest, ResolvesHostNames) {
  auto p = FakePeer::tcp();
  p->answer("m", Reply::result("hi"));
  EXPECT_EQ(describe(call(TransportEndpoint::tcp("localhost", p->endpoint().as_tcp()->port), "m")), R"(ok "hi")");
}

// A worker's first lookup makes asio's resolver thread; with no memory left
// for its stack the call fails with that error, as a lookup that failed.
TEST_F(RpcClientTest, ALookupWhoseThreadCannotBeMadeFailsTheCallAlone) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // A skipped test shows in the gtest output instead of failing under these sanitizer builds.
  GTEST_SKIP() << "a sanitizer's allocator reserves its own address space: the cap cannot reach a thread's stack";
#endif
  // The threadsafe style re-runs the test binary for the death test, so the child starts from a
  // fresh process and not a fork of a threaded one.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child exits with 0 only when the call reports EAGAIN from thread creation; 2 means the 2
  // MiB cap could not be set, and 1 means some other outcome, which is printed to stderr.
  EXPECT_EXIT(
      {
        runner_.runtime();  // the workers, made before the cap as the server makes them
        if (!corvelin::testing::cap_address_space(2u << 20)) std::_Exit(2);
        const std::string outcome = describe(call(TransportEndpoint::tcp("localhost", 1), "m"));
        std::fprintf(stderr, "%s\n", outcome.c_str());
        std::_Exit(outcome == "io: connect localhost:1: Resource temporarily unavailable (os error 11)" ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST_F(RpcClientTest, RefusesAMeshRelayWithoutTouchingTheNetwork) {
  for (bool zarn : {false, true}) {
    EXPECT_EQ(describe(call(TransportEndpoint::mesh_relay("peer-7", "lineage"), "m", std::nullopt, 1s, zarn)),
              "io: mesh_relay transport not yet implemented (peer=peer-7, cap=lineage)");
  }
}

// The one-hour timeout means only the cancellation can end the call.
TEST_F(RpcClientTest, ACancelledCallClosesItsConnection) {
  auto p = unix_peer();
  p->answer("m", Reply::silence());
  auto handle = rt::spawn_joinable(runner_.executor(),
                                   RpcClient::call(p->endpoint(), "m", std::nullopt, std::chrono::hours(1)), "call");
  // Cancelling only after the peer has the request ensures the call is blocked reading, with its
  // connection open.
  ASSERT_TRUE(p->wait_for_requests(1, 5s));
  handle.cancel();
  EXPECT_TRUE(p->wait_for_closed(1, 5s));
}

TEST_F(RpcClientTest, RetriesAConnectWhileThePeersBacklogIsFull) {
  // A peer whose queue of pending connections holds one, and that starts
  // taking them only after the calls have begun.
  const std::string path = (dir_.path() / "busy.sock").string();
  // A raw listener with a backlog of 0 holds very few pending connections, so most of the
  // concurrent connects are rejected and must be retried.
  const int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
  ASSERT_EQ(::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof(address)), 0);
  ASSERT_EQ(::listen(listener, 0), 0);

  // All eight calls start before the peer thread accepts anything, so they contend for the full
  // queue.
  constexpr int kCalls = 8;
  std::vector<rt::JoinHandle<Outcome>> calls;
  for (int i = 0; i < kCalls; ++i) {
    calls.push_back(rt::spawn_joinable(runner_.executor(),
                                       RpcClient::call(TransportEndpoint::uds(path), "m", std::nullopt, 5s), "call"));
  }
  // After 300 ms the peer accepts each call in turn, reads its line up to the newline, answers and
  // closes; the fixed id 1 does not match the callers' ids, which the client ignores, as the
  // foreign-id case above shows.
  std::thread peer([listener] {
    std::this_thread::sleep_for(300ms);
    for (int i = 0; i < kCalls; ++i) {
      const int conn = ::accept(listener, nullptr, nullptr);
      if (conn < 0) return;
      std::string line;
      char c = 0;
      while (::read(conn, &c, 1) == 1 && c != '\n') line += c;
      const std::string reply = R"({"jsonrpc":"2.0","result":1,"id":1})" "\n";
      [[maybe_unused]] const auto sent = ::write(conn, reply.data(), reply.size());
      ::close(conn);
    }
  });
  using Handles = std::vector<rt::JoinHandle<Outcome>>;
  // The handles are joined one after another; a task that could not be joined shows as "task
  // failed", not as an outcome.
  const auto outcomes = runner_.run([](Handles& handles) -> Task<std::vector<std::string>> {
    std::vector<std::string> out;
    for (auto& h : handles) {
      auto joined = co_await h.join();
      out.push_back(joined ? describe(*joined) : "task failed");
    }
    co_return out;
  }(calls));
  ::shutdown(listener, SHUT_RDWR);  // wakes a peer still waiting for a call that never came
  peer.join();
  ::close(listener);
  // Eight ok outcomes show that every retried connect got through within its five-second timeout.
  EXPECT_EQ(outcomes, std::vector<std::string>(kCalls, "ok 1"));
}

// Neither an rpc error reply nor a connect failure may log anything, even with capture set to
// trace.
TEST_F(RpcClientTest, WritesNoLogLines) {
  corvelin::testing::LogCapture logs("trace");
  auto p = unix_peer();
  p->answer("m", Reply::error(-1, "no"));
  EXPECT_FALSE(call(p->endpoint(), "m").has_value());
  EXPECT_FALSE(call(TransportEndpoint::uds((dir_.path() / "missing.sock").string()), "m").has_value());
  EXPECT_TRUE(logs.lines().empty());
}

// display is the text used in error chains, debug is a structured form with escaped strings, and
// fmt formatting uses display.
TEST(RpcErrorForms, DisplayAndDebug) {
  EXPECT_EQ(RpcError::io("x").display(), "io: x");
  EXPECT_EQ(RpcError::rpc(-32601, "Method not found").display(), "rpc -32601: Method not found");
  EXPECT_EQ(RpcError::parse("null result").display(), "parse: null result");
  EXPECT_EQ(RpcError::timeout("reading response").display(), "timeout: reading response");
  EXPECT_EQ(RpcError::rpc(-1, "a\"b").debug(), R"(Rpc { code: -1, message: "a\"b" })");
  EXPECT_EQ(RpcError::io("x").debug(), R"(Io("x"))");
  EXPECT_EQ(fmt::format("{}", RpcError::timeout("t")), "timeout: t");
}

}  // namespace
}  // namespace corvelin::integrations

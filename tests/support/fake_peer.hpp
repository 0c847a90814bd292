#pragma once
// A sibling service for tests: a real listener (a Unix socket or 127.0.0.1 on
// an ephemeral port) served by a thread and io_context of its own. It answers
// newline JSON-RPC requests as told, optionally after the server side of the
// newline ZARN handshake, and records every line it received.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "common/asio.hpp"
#include "common/base64.hpp"
#include "common/crypto.hpp"
#include "common/json_read.hpp"
#include "common/json_write.hpp"
#include "integrations/endpoints.hpp"

namespace corvelin::testing {

class FakePeer {
 public:
  // What the peer does with one request (or, in a handshake script, with one
  // client line).
  struct Reply {
    enum class Kind { Result, Error, NullResult, RawLine, Silence, Close, EndlessLine };
    Kind kind = Kind::Result;
    json::Json value;       // Result
    std::int32_t code = 0;  // Error
    std::string text;       // the Error's message, the RawLine's text
    std::chrono::milliseconds delay{0};

    // {"id":<request id>,"jsonrpc":"2.0","result":<value>}
    static Reply result(json::Json value) { return Reply(Kind::Result, std::move(value), 0, {}); }
    // {"error":{"code":..,"message":..},"id":..,"jsonrpc":"2.0"}
    static Reply error(std::int32_t code, std::string message) { return Reply(Kind::Error, {}, code, std::move(message)); }
    // {"id":..,"jsonrpc":"2.0","result":null}
    static Reply null_result() { return Reply(Kind::NullResult, {}, 0, {}); }
    // The text verbatim, then "\n".
    static Reply raw_line(std::string text) { return Reply(Kind::RawLine, {}, 0, std::move(text)); }
    // Never answers; the connection stays open until the client leaves.
    static Reply silence() { return Reply(Kind::Silence, {}, 0, {}); }
    // Closes the connection without a byte.
    static Reply close_without_answer() { return Reply(Kind::Close, {}, 0, {}); }
    // Writes a line that never ends until the client hangs up.
    static Reply endless_line() { return Reply(Kind::EndlessLine, {}, 0, {}); }
    // The same reply, sent only after `d`.
    Reply after(std::chrono::milliseconds d) const {
      Reply r = *this;
      r.delay = d;
      return r;
    }

   private:
    Reply(Kind k, json::Json v, std::int32_t c, std::string t) : kind(k), value(std::move(v)), code(c), text(std::move(t)) {}
  };

  // Listens on `path` (an existing file there is replaced).
  static std::unique_ptr<FakePeer> unix_socket(std::string path) {
    std::unique_ptr<FakePeer> peer(new FakePeer());
    std::error_code ec;
    std::filesystem::remove(path, ec);
    peer->uds_acceptor_.emplace(peer->io_, asio::local::stream_protocol::endpoint(path));
    peer->endpoint_.emplace(integrations::TransportEndpoint::uds(path));
    peer->uds_path_ = std::move(path);
    asio::co_spawn(peer->io_, peer->accept_loop(*peer->uds_acceptor_), ignore_failure);
    peer->start();
    return peer;
  }

  // Listens on 127.0.0.1 at a port the system picks.
  static std::unique_ptr<FakePeer> tcp() {
    std::unique_ptr<FakePeer> peer(new FakePeer());
    const asio::ip::tcp::endpoint local(asio::ip::make_address("127.0.0.1"), 0);
    peer->tcp_acceptor_.emplace(peer->io_, local);
    const auto port = peer->tcp_acceptor_->local_endpoint().port();
    peer->endpoint_.emplace(integrations::TransportEndpoint::tcp("127.0.0.1", port));
    asio::co_spawn(peer->io_, peer->accept_loop(*peer->tcp_acceptor_), ignore_failure);
    peer->start();
    return peer;
  }

  ~FakePeer() {
    io_.stop();
    if (thread_.joinable()) thread_.join();
    if (!uds_path_.empty()) {
      std::error_code ec;
      std::filesystem::remove(uds_path_, ec);
    }
  }
  FakePeer(const FakePeer&) = delete;
  FakePeer& operator=(const FakePeer&) = delete;

  integrations::TransportEndpoint endpoint() const { return *endpoint_; }

  // The answer to every later request for `method`. Unknown methods get
  // -32601 "Method not found"; lines that do not parse get -32700.
  void answer(std::string method, Reply reply) {
    std::lock_guard lk(mutex_);
    answers_.insert_or_assign(std::move(method), std::move(reply));
  }

  // Every later connection must first pass the newline ZARN handshake keyed
  // with `family_seed`. A wrong response, or `reject`, is refused after the
  // ChallengeResponse: {"error":"auth_failed","reason":"invalid challenge
  // response"} or {"error":"rejected","reason":"rejected by peer"}.
  void require_handshake(std::string family_seed, bool reject = false) {
    std::lock_guard lk(mutex_);
    handshake_seed_ = std::move(family_seed);
    handshake_reject_ = reject;
    handshake_script_.reset();
  }

  // Instead of a real handshake: read one client line per entry and act on
  // it (RawLine, Silence, Close, EndlessLine), then serve requests.
  void script_handshake(std::vector<Reply> replies) {
    std::lock_guard lk(mutex_);
    handshake_script_ = std::move(replies);
    handshake_seed_.reset();
  }

  // The request objects received (lines that parsed), in order.
  std::vector<json::Json> received() const {
    std::lock_guard lk(mutex_);
    return received_;
  }
  // Every request line received, without its "\n", in order.
  std::vector<std::string> raw_lines() const {
    std::lock_guard lk(mutex_);
    return raw_lines_;
  }
  // The client's handshake lines, without their "\n", in order.
  std::vector<std::string> handshake_lines() const {
    std::lock_guard lk(mutex_);
    return handshake_lines_;
  }
  std::size_t connections() const {
    std::lock_guard lk(mutex_);
    return connections_;
  }
  // Connections whose serving ended and whose socket our side closed.
  std::size_t closed_connections() const {
    std::lock_guard lk(mutex_);
    return closed_;
  }
  bool wait_for_closed(std::size_t n, std::chrono::milliseconds timeout) const {
    std::unique_lock lk(mutex_);
    return changed_.wait_for(lk, timeout, [&] { return closed_ >= n; });
  }
  // True once at least `n` request lines have arrived.
  bool wait_for_requests(std::size_t n, std::chrono::milliseconds timeout) const {
    std::unique_lock lk(mutex_);
    return changed_.wait_for(lk, timeout, [&] { return raw_lines_.size() >= n; });
  }

 private:
  FakePeer() = default;

  static void ignore_failure(std::exception_ptr) {}

  void start() {
    thread_ = std::thread([this] { io_.run(); });
  }

  template <class Acceptor>
  Task<void> accept_loop(Acceptor& acceptor) {
    while (true) {
      auto [ec, socket] = co_await acceptor.async_accept(use_tuple);
      if (ec) co_return;
      {
        std::lock_guard lk(mutex_);
        ++connections_;
      }
      asio::co_spawn(io_, serve(std::move(socket)), ignore_failure);
    }
  }

  template <class Socket>
  struct Conn {
    Socket socket;
    std::string buffer;  // bytes read past the last line

    // The next line without its "\n"; nothing at end of input.
    Task<std::optional<std::string>> read_line() {
      auto [ec, n] = co_await asio::async_read_until(socket, asio::dynamic_buffer(buffer), '\n', use_tuple);
      if (ec) co_return std::nullopt;
      std::string line = buffer.substr(0, n - 1);
      buffer.erase(0, n);
      co_return line;
    }
    Task<bool> write(std::string bytes) {
      auto [ec, n] = co_await asio::async_write(socket, asio::buffer(bytes), use_tuple);
      co_return !ec;
    }
  };

  template <class Socket>
  Task<void> serve(Socket socket) {
    co_await converse(std::move(socket));
    std::lock_guard lk(mutex_);
    ++closed_;
    changed_.notify_all();
  }

  template <class Socket>
  Task<void> converse(Socket socket) {
    Conn<Socket> conn{std::move(socket), {}};
    std::optional<std::string> seed;
    std::optional<std::vector<Reply>> script;
    bool reject = false;
    {
      std::lock_guard lk(mutex_);
      seed = handshake_seed_;
      script = handshake_script_;
      reject = handshake_reject_;
    }
    if (seed && !co_await server_handshake(conn, *seed, reject)) co_return;
    if (script) {
      for (const auto& step : *script) {
        auto line = co_await conn.read_line();
        if (!line) co_return;
        record_handshake(*line);
        if (!co_await act(conn, step, json::Json())) co_return;
      }
    }
    while (true) {
      auto line = co_await conn.read_line();
      if (!line) co_return;
      auto [reply, id] = take_request(*line);
      if (!co_await act(conn, reply, id)) co_return;
    }
  }

  // Records one request line and finds its answer and id.
  std::pair<Reply, json::Json> take_request(const std::string& line) {
    auto parsed = json::parse_strict(line);
    std::lock_guard lk(mutex_);
    raw_lines_.push_back(line);
    changed_.notify_all();
    if (!parsed || !(*parsed)->is_object()) return {Reply::error(-32700, "Parse error"), json::Json()};
    received_.push_back(*parsed);
    const json::Json id = (*parsed)->contains("id") ? (**parsed)["id"] : json::Json();
    const auto method = (*parsed)->find("method");
    if (method != (*parsed)->end() && method->is_string()) {
      const auto it = answers_.find(method->get<std::string>());
      if (it != answers_.end()) return {it->second, id};
    }
    return {Reply::error(-32601, "Method not found"), id};
  }

  void record_handshake(const std::string& line) {
    std::lock_guard lk(mutex_);
    handshake_lines_.push_back(line);
  }

  // False when the connection is done with.
  template <class Socket>
  Task<bool> act(Conn<Socket>& conn, const Reply& reply, const json::Json& id) {
    if (reply.delay.count() > 0) {
      asio::steady_timer timer(io_, reply.delay);
      co_await timer.async_wait(use_tuple);
    }
    json::Json out = json::Json::object();
    out["jsonrpc"] = "2.0";
    out["id"] = id;
    switch (reply.kind) {
      case Reply::Kind::Result: out["result"] = reply.value; break;
      case Reply::Kind::NullResult: out["result"] = nullptr; break;
      case Reply::Kind::Error:
        out["error"] = json::Json::object();
        out["error"]["code"] = reply.code;
        out["error"]["message"] = reply.text;
        break;
      case Reply::Kind::RawLine: co_return co_await conn.write(reply.text + "\n");
      case Reply::Kind::Silence: {
        // Hold the connection until the client leaves.
        std::string ignored;
        co_await asio::async_read(conn.socket, asio::dynamic_buffer(ignored), use_tuple);
        co_return false;
      }
      case Reply::Kind::Close: co_return false;
      case Reply::Kind::EndlessLine: {
        const std::string chunk(64 * 1024, 'x');
        if (!co_await conn.write("{\"result\":\"")) co_return false;
        while (co_await conn.write(chunk)) {
        }
        co_return false;
      }
    }
    co_return co_await conn.write(json::to_compact(out) + "\n");
  }

  // The server side of the newline handshake; false when it did not complete.
  template <class Socket>
  Task<bool> server_handshake(Conn<Socket>& conn, std::string seed, bool reject) {
    auto hello = co_await conn.read_line();
    if (!hello) co_return false;
    record_handshake(*hello);
    const auto challenge = crypto::random_bytes(32).value_or(std::vector<std::uint8_t>(32, 7));
    json::Json server_hello = json::Json::object();
    server_hello["version"] = 1;
    server_hello["server_ephemeral_pub"] = base64::encode(std::vector<std::uint8_t>(32, 1));
    server_hello["challenge"] = base64::encode(challenge);
    server_hello["session_id"] = "fake-session";
    if (!co_await conn.write(json::to_compact(server_hello) + "\n")) co_return false;

    auto response = co_await conn.read_line();
    if (!response) co_return false;
    record_handshake(*response);
    const auto expected = crypto::hmac_sha256(crypto::bytes_of(seed), challenge);
    auto parsed = json::parse_strict(*response);
    const bool valid = expected && parsed && (*parsed)->is_object() && (*parsed)->contains("response") &&
                       (**parsed)["response"] == base64::encode(*expected);
    json::Json verdict = json::Json::object();
    if (!valid || reject) {
      verdict["error"] = valid ? "rejected" : "auth_failed";
      verdict["reason"] = valid ? "rejected by peer" : "invalid challenge response";
      co_await conn.write(json::to_compact(verdict) + "\n");
      co_return false;
    }
    verdict["session_id"] = "fake-session";
    verdict["cipher"] = "chacha20_poly1305";
    verdict["status"] = "ok";
    co_return co_await conn.write(json::to_compact(verdict) + "\n");
  }

  asio::io_context io_;
  std::optional<asio::local::stream_protocol::acceptor> uds_acceptor_;
  std::optional<asio::ip::tcp::acceptor> tcp_acceptor_;
  std::optional<integrations::TransportEndpoint> endpoint_;
  std::string uds_path_;
  std::thread thread_;

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  // Guarded by mutex_.
  std::map<std::string, Reply> answers_;
  std::optional<std::string> handshake_seed_;
  bool handshake_reject_ = false;
  std::optional<std::vector<Reply>> handshake_script_;
  std::vector<json::Json> received_;
  std::vector<std::string> raw_lines_;
  std::vector<std::string> handshake_lines_;
  std::size_t connections_ = 0;
  std::size_t closed_ = 0;
};

}  // namespace corvelin::testing

#pragma once
// The one way the service calls a sibling service: JSON-RPC 2.0 over a new
// stream connection per call, optionally after the ZARN client handshake,
// one request line out and one reply line back. Connect, handshake and reply
// each get the whole timeout; nothing is retried, pooled or logged here.
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "common/asio.hpp"
#include "common/json_write.hpp"
#include "common/message_budget.hpp"
#include "integrations/endpoints.hpp"

namespace corvelin::integrations {

struct RpcError {
  enum class Kind { Io, Rpc, Parse, Timeout };

  Kind kind = Kind::Io;
  std::int32_t code = 0;  // Rpc only
  std::string message;    // the text of Io, Parse and Timeout; the peer's message for Rpc

  static RpcError io(std::string text) { return RpcError(Kind::Io, 0, std::move(text)); }
  static RpcError rpc(std::int32_t code, std::string message) { return RpcError(Kind::Rpc, code, std::move(message)); }
  static RpcError parse(std::string text) { return RpcError(Kind::Parse, 0, std::move(text)); }
  static RpcError timeout(std::string text) { return RpcError(Kind::Timeout, 0, std::move(text)); }

  // "io: {}", "rpc {code}: {message}", "parse: {}", "timeout: {}".
  std::string display() const;
  // Io("..."), Rpc { code: -32601, message: "..." }, Parse("..."), Timeout("...").
  std::string debug() const;

 private:
  RpcError(Kind k, std::int32_t c, std::string m) : kind(k), code(c), message(std::move(m)) {}
};

class RpcClient {
 public:
  // dispatch_call without the handshake.
  static Task<std::expected<json::Json, RpcError>> call(TransportEndpoint endpoint, std::string method,
                                                        std::optional<json::Json> params,
                                                        std::chrono::milliseconds timeout);

  // One call: connect (Tcp or Uds; MeshRelay fails at once), the handshake
  // when asked, the request {"jsonrpc","method","params"?,"id"} with an id
  // from the process-wide counter, one reply line. The reply's "error" gives
  // Rpc; otherwise its "result", which is never null. A timeout too large for
  // the clock means no deadline; a zero timeout lets only steps that complete
  // at once succeed. Reply and handshake lines are capped at kMaxLineBytes.
  // The request's text counts against `share`, if given, as it is written
  // out (a request carrying a peer's texts): past its budget the call fails
  // with Io before anything is sent; it is let go before the reply is awaited.
  static Task<std::expected<json::Json, RpcError>> dispatch_call(TransportEndpoint endpoint, std::string method,
                                                                 std::optional<json::Json> params,
                                                                 std::chrono::milliseconds timeout,
                                                                 bool zarn_handshake, MessageGuard* share = nullptr);
};

}  // namespace corvelin::integrations

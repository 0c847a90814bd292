#pragma once
// The binary RPC wire format, bytes to values and values to bytes, with no
// I/O: a client message decoded from one frame's payload, a response encoded
// into one. The compact encoding has no field names: variable-length
// unsigned integers, zig-zag signed ones, little-endian fixed widths, and
// every record's fields in their declared order.
#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "common/charged_buffer.hpp"
#include "core/rpc_service.hpp"

namespace corvelin::ipc::binrpc {

// Why a payload could not be decoded; `text` is what the connection's last
// log line quotes.
struct DecodeError {
  std::string text;
  bool operator==(const DecodeError&) const = default;
};

enum class SamplingDecision : std::uint8_t { Sampled = 0, Unsampled = 1 };

struct TraceContext {
  // An unsigned 128-bit value, least significant byte first.
  std::array<std::uint8_t, 16> trace_id{};
  std::uint64_t span_id = 0;
  SamplingDecision sampling = SamplingDecision::Sampled;
  bool operator==(const TraceContext&) const = default;
};

// A duration as it travels, normalised: nanoseconds below one second.
struct WireDuration {
  std::uint64_t secs = 0;
  std::uint32_t nanos = 0;
  bool operator==(const WireDuration&) const = default;
};

struct RequestContext {
  WireDuration deadline;  // the time left, counted from when the request is read
  TraceContext trace_context;
  bool operator==(const RequestContext&) const = default;
};

struct RpcRequest {
  RequestContext context;
  std::uint64_t id = 0;  // chosen by the client, unique among its requests in flight
  core::CorvelinRpcRequest message = core::CorvelinRpcRequest::health_liveness;
  bool operator==(const RpcRequest&) const = default;
};

struct RpcCancel {
  TraceContext trace_context;
  std::uint64_t request_id = 0;
  bool operator==(const RpcCancel&) const = default;
};

using ClientMessage = std::variant<RpcRequest, RpcCancel>;

// The error kinds a failure reply names, by their code on the wire.
enum class ServerErrorKind : std::int32_t {
  NotFound = 0,
  PermissionDenied = 1,
  ConnectionRefused = 2,
  ConnectionReset = 3,
  ConnectionAborted = 4,
  NotConnected = 5,
  AddrInUse = 6,
  AddrNotAvailable = 7,
  BrokenPipe = 8,
  AlreadyExists = 9,
  WouldBlock = 10,
  InvalidInput = 11,
  InvalidData = 12,
  TimedOut = 13,
  WriteZero = 14,
  Interrupted = 15,
  Other = 16,
  UnexpectedEof = 17,
};

struct ServerError {
  std::int32_t kind = static_cast<std::int32_t>(ServerErrorKind::Other);
  std::string detail;
  bool operator==(const ServerError&) const = default;
};

struct RpcResponse {
  std::uint64_t request_id = 0;
  std::expected<core::CorvelinRpcResponse, ServerError> message;
  bool operator==(const RpcResponse&) const = default;
};

// One client message; the whole payload must be used.
std::expected<ClientMessage, DecodeError> decode_client_message(std::span<const std::uint8_t> payload);
std::expected<ClientMessage, DecodeError> decode_client_message(std::string_view payload);

// The exact number of bytes encode_response appends.
std::size_t encoded_response_size(const RpcResponse& response);
// Appends the response's payload to `out`, growing it once, by exactly
// encoded_response_size bytes.
void encode_response(const RpcResponse& response, std::string& out);
// The same into a charged buffer; false, with nothing appended, when its
// growth would pass the budget.
bool encode_response(const RpcResponse& response, ChargedBuffer& out);

// The point on the monotonic clock `left` after `read_at`; the clock's last
// point when that lies beyond it, so a far deadline means none.
std::chrono::steady_clock::time_point deadline_at(std::chrono::steady_clock::time_point read_at, WireDuration left);

// The reading side of the compact encoding, for whoever decodes its
// messages: each read takes its bytes from the front or fails with the
// text a peer's log will show.
class WireReader {
 public:
  explicit WireReader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

  // A variable-length integer in any of its forms (a longer one than needed
  // is accepted); the markers 254 and 255 are refused.
  std::expected<std::uint64_t, DecodeError> varint_u64();
  // The same, refused when the value does not fit 32 bits.
  std::expected<std::uint32_t, DecodeError> varint_u32();
  std::expected<std::int64_t, DecodeError> zigzag_i64();
  std::expected<std::int32_t, DecodeError> zigzag_i32();
  std::expected<std::uint8_t, DecodeError> u8();
  std::expected<bool, DecodeError> boolean();
  std::expected<double, DecodeError> f64();
  // A length, then that many bytes of UTF-8.
  std::expected<std::string, DecodeError> text();
  std::expected<void, DecodeError> fixed(std::span<std::uint8_t> out);
  // An enumeration's variant index, refused at `count` or above.
  std::expected<std::uint32_t, DecodeError> variant_index(std::uint32_t count);
  // Refused when bytes are left.
  std::expected<void, DecodeError> finish() const;

  std::size_t remaining() const { return bytes_.size() - pos_; }

 private:
  std::expected<std::span<const std::uint8_t>, DecodeError> take(std::size_t n);

  std::span<const std::uint8_t> bytes_;
  std::size_t pos_ = 0;
};

}  // namespace corvelin::ipc::binrpc

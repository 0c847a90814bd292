/*
 * Encodes the server's responses and decodes the client's messages in the binary RPC wire format:
 * fixed-width values little-endian, unsigned integers in a variable-length form with a marker
 * byte, signed ones zigzagged into it, strings as a length then UTF-8 bytes, and enums and
 * variants as an index. Encoding walks the value twice through the one Encoder template, first
 * with a sink that only counts, then with one that copies into room resized to that count.
 * Decoding goes through WireReader, each read giving a value or a DecodeError that every caller
 * passes straight up. A client message must be consumed to its last byte, and deadline_at turns a
 * request's remaining time into a steady-clock instant.
 */
#include "server/ipc/binrpc/codec.hpp"

#include <bit>
#include <cstring>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "common/utf8.hpp"

namespace corvelin::ipc::binrpc {
namespace {

// Marker bytes of the variable-length form: 2, 4 and 8 bytes follow; 254
// would announce 16 (a 128-bit value) and 255 is reserved.
constexpr std::uint8_t kVarint16 = 251;
constexpr std::uint8_t kVarint32 = 252;
constexpr std::uint8_t kVarint64 = 253;
constexpr std::uint8_t kVarint128 = 254;

constexpr std::uint32_t kNanosPerSecond = 1'000'000'000;

DecodeError error(std::string text) { return DecodeError{std::move(text)}; }

// The text reads, for index 5 against a count of 2, "invalid value: integer `5`, expected variant
// index 0 <= i < 2".
DecodeError unknown_variant(std::uint64_t index, std::uint32_t count) {
  return error(fmt::format("invalid value: integer `{}`, expected variant index 0 <= i < {}", index, count));
}

// ---- writing: one walk over the value, first counting, then copying ----

struct CountingSink {
  // Only sums sizes, so encoded_response_size allocates nothing.
  std::size_t size = 0;
  void byte(std::uint8_t) { ++size; }
  void bytes(const void*, std::size_t n) { size += n; }
};

struct CopyingSink {
  // Points into room already sized by the counting pass and moves forward with each write; it
  // checks no bound, so both walks must write the same bytes.
  char* at;
  void byte(std::uint8_t b) { *at++ = static_cast<char>(b); }
  void bytes(const void* from, std::size_t n) {
    // An empty string_view may have a null data(), and memcpy with a null pointer is undefined
    // even for zero bytes.
    if (n == 0) return;
    std::memcpy(at, from, n);
    at += n;
  }
};

template <class Sink>
class Encoder {
 public:
  explicit Encoder(Sink& sink) : sink_(sink) {}

  // Values below 251 are one byte; 251 itself becomes the marker 251 then two bytes (3 in all),
  // 70000 becomes 252 then four bytes, and anything above 2^32-1 takes 253 then eight.
  void varint(std::uint64_t v) {
    if (v < kVarint16) {
      sink_.byte(static_cast<std::uint8_t>(v));
    } else if (v <= std::numeric_limits<std::uint16_t>::max()) {
      sink_.byte(kVarint16);
      little_endian(v, 2);
    } else if (v <= std::numeric_limits<std::uint32_t>::max()) {
      sink_.byte(kVarint32);
      little_endian(v, 4);
    } else {
      sink_.byte(kVarint64);
      little_endian(v, 8);
    }
  }
  void zigzag(std::int64_t v) {
    // Maps 0, -1, 1, -2 to 0, 1, 2, 3: v >> 63 is all ones for a negative value (arithmetic shift
    // in C++20), flipping the shifted bits.
    varint((static_cast<std::uint64_t>(v) << 1) ^ static_cast<std::uint64_t>(v >> 63));
  }
  void boolean(bool b) { sink_.byte(b ? 1 : 0); }
  // The raw IEEE-754 bits, least significant byte first.
  void f64(double d) { little_endian(std::bit_cast<std::uint64_t>(d), 8); }
  void text(std::string_view t) {
    varint(t.size());
    sink_.bytes(t.data(), t.size());
  }
  void texts(const std::vector<std::string>& list) {
    varint(list.size());
    for (const auto& t : list) text(t);
  }

  // Fields carry no tags, so the order written here is the format itself.
  void reply(const core::HealthCheckReply& r) {
    boolean(r.alive);
    boolean(r.ready);
    text(r.name);
    text(r.version);
    text(r.state);
  }
  void reply(const std::vector<core::CapabilityGroup>& groups) {
    varint(groups.size());
    for (const auto& g : groups) {
      text(g.name);
      texts(g.methods);
    }
  }
  void reply(const core::IdentityReply& r) {
    text(r.name);
    text(r.version);
    text(r.domain);
    text(r.license);
    texts(r.protocols);
  }
  void reply(const std::vector<core::ThreatSummary>& threats) {
    varint(threats.size());
    for (const auto& t : threats) {
      text(t.id);
      text(t.threat_type);
      f64(t.confidence);
      text(t.description);
    }
  }
  void reply(const core::MetricsReply& m) {
    varint(m.threats_detected);
    varint(m.threats_mitigated);
    varint(m.scans_performed);
    varint(m.connections_quarantined);
    varint(m.alerts_sent);
  }
  void reply(const core::DefenseStatusReply& d) {
    boolean(d.enabled);
    boolean(d.auto_response);
    varint(d.quarantined_count);
  }
  void reply(bool b) { boolean(b); }
  void reply(const std::string& t) { text(t); }

  // Layout: request id, then 0 for an answer or 1 for an error; an error carries its zigzagged
  // kind and its detail text, an answer the index of its reply alternative and then the reply,
  // whose overload is chosen by the payload's type.
  void response(const RpcResponse& r) {
    varint(r.request_id);
    if (!r.message) {
      varint(1);
      zigzag(r.message.error().kind);
      text(r.message.error().detail);
      return;
    }
    varint(0);
    // The alternative's position in the variant is its wire index, so reordering the alternatives
    // changes the format.
    varint(r.message->index());
    std::visit([this](const auto& payload) { this->reply(payload); }, *r.message);
  }

 private:
  // Writes the n low bytes of v, least significant first.
  void little_endian(std::uint64_t v, int n) {
    for (int i = 0; i < n; ++i) sink_.byte(static_cast<std::uint8_t>(v >> (8 * i)));
  }

  Sink& sink_;
};

// ---- reading the client's messages ----

std::expected<TraceContext, DecodeError> read_trace_context(WireReader& in) {
  // The trace id is read as exactly as many raw bytes as its array holds, then the span id and a
  // sampling index that must be 0 or 1.
  TraceContext trace;
  if (auto id = in.fixed(trace.trace_id); !id) return std::unexpected(std::move(id.error()));
  auto span = in.varint_u64();
  if (!span) return std::unexpected(std::move(span.error()));
  trace.span_id = *span;
  auto sampling = in.variant_index(2);
  if (!sampling) return std::unexpected(std::move(sampling.error()));
  trace.sampling = static_cast<SamplingDecision>(*sampling);
  return trace;
}

std::expected<WireDuration, DecodeError> read_duration(WireReader& in) {
  auto secs = in.varint_u64();
  if (!secs) return std::unexpected(std::move(secs.error()));
  auto nanos = in.varint_u32();
  if (!nanos) return std::unexpected(std::move(nanos.error()));
  // Nanoseconds beyond a second are folded into the seconds: 3 s with 2,500,000,000 ns becomes 5 s
  // and 500,000,000 ns; the largest u32 gives a carry of 4, which the next line checks against
  // overflowing the seconds.
  const std::uint64_t carry = *nanos / kNanosPerSecond;
  if (*secs > std::numeric_limits<std::uint64_t>::max() - carry) return std::unexpected(error("overflow deserializing Duration"));
  return WireDuration{*secs + carry, *nanos % kNanosPerSecond};
}

// Field order: deadline, trace context, request id, then the method's index, refused at or above
// kCorvelinRpcRequestCount.
std::expected<RpcRequest, DecodeError> read_request(WireReader& in) {
  RpcRequest request;
  auto deadline = read_duration(in);
  if (!deadline) return std::unexpected(std::move(deadline.error()));
  request.context.deadline = *deadline;
  auto trace = read_trace_context(in);
  if (!trace) return std::unexpected(std::move(trace.error()));
  request.context.trace_context = *trace;
  auto id = in.varint_u64();
  if (!id) return std::unexpected(std::move(id.error()));
  request.id = *id;
  auto index = in.variant_index(core::kCorvelinRpcRequestCount);
  if (!index) return std::unexpected(std::move(index.error()));
  request.message = *core::rpc_request_at(*index);
  return request;
}

std::expected<RpcCancel, DecodeError> read_cancel(WireReader& in) {
  RpcCancel cancel;
  auto trace = read_trace_context(in);
  if (!trace) return std::unexpected(std::move(trace.error()));
  cancel.trace_context = *trace;
  auto id = in.varint_u64();
  if (!id) return std::unexpected(std::move(id.error()));
  cancel.request_id = *id;
  return cancel;
}

}  // namespace

// ---- WireReader ----

std::expected<std::span<const std::uint8_t>, DecodeError> WireReader::take(std::size_t n) {
  // A short read fails without moving the position.
  if (remaining() < n) return std::unexpected(error("unexpected end of file"));
  auto out = bytes_.subspan(pos_, n);
  pos_ += n;
  return out;
}

std::expected<std::uint64_t, DecodeError> WireReader::varint_u64() {
  auto marker = take(1);
  if (!marker) return std::unexpected(std::move(marker.error()));
  const std::uint8_t first = (*marker)[0];
  std::size_t width = 0;
  // A first byte below 251 is the value itself; 251 to 253 announce 2, 4 or 8 little-endian bytes;
  // 254 and 255 are refused.
  switch (first) {
    case kVarint16: width = 2; break;
    case kVarint32: width = 4; break;
    case kVarint64: width = 8; break;
    case kVarint128:  // a 128-bit value fits no field here
    default:          // 255 is never valid
      if (first < kVarint16) return first;
      return std::unexpected(
          error("Invalid value (u128 range): you may have a version or configuration disagreement?"));
  }
  auto body = take(width);
  if (!body) return std::unexpected(std::move(body.error()));
  std::uint64_t v = 0;
  for (std::size_t i = 0; i < width; ++i) v |= static_cast<std::uint64_t>((*body)[i]) << (8 * i);
  return v;
}

std::expected<std::uint32_t, DecodeError> WireReader::varint_u32() {
  auto v = varint_u64();
  if (!v) return std::unexpected(std::move(v.error()));
  if (*v > std::numeric_limits<std::uint32_t>::max()) {
    return std::unexpected(error(fmt::format("Invalid u32 {}: you may have a version disagreement?", *v)));
  }
  return static_cast<std::uint32_t>(*v);
}

std::expected<std::int64_t, DecodeError> WireReader::zigzag_i64() {
  auto v = varint_u64();
  if (!v) return std::unexpected(std::move(v.error()));
  // ~(v & 1) + 1 is zero for an even v and all ones for an odd one: 4 decodes to 2, 3 to 1 ^ ~0,
  // which is -2.
  return static_cast<std::int64_t>((*v >> 1) ^ (~(*v & 1) + 1));
}

std::expected<std::int32_t, DecodeError> WireReader::zigzag_i32() {
  auto v = zigzag_i64();
  if (!v) return std::unexpected(std::move(v.error()));
  if (*v < std::numeric_limits<std::int32_t>::min() || *v > std::numeric_limits<std::int32_t>::max()) {
    return std::unexpected(error(fmt::format("Invalid i32 {}: you may have a version disagreement?", *v)));
  }
  return static_cast<std::int32_t>(*v);
}

std::expected<std::uint8_t, DecodeError> WireReader::u8() {
  auto b = take(1);
  if (!b) return std::unexpected(std::move(b.error()));
  return (*b)[0];
}

std::expected<bool, DecodeError> WireReader::boolean() {
  auto b = u8();
  if (!b) return std::unexpected(std::move(b.error()));
  // Only the bytes 0 and 1 are booleans.
  if (*b > 1) return std::unexpected(error(fmt::format("invalid value: integer `{}`, expected a boolean", *b)));
  return *b == 1;
}

std::expected<double, DecodeError> WireReader::f64() {
  auto body = take(8);
  if (!body) return std::unexpected(std::move(body.error()));
  std::uint64_t bits = 0;
  for (std::size_t i = 0; i < 8; ++i) bits |= static_cast<std::uint64_t>((*body)[i]) << (8 * i);
  return std::bit_cast<double>(bits);
}

std::expected<std::string, DecodeError> WireReader::text() {
  auto length = varint_u64();
  if (!length) return std::unexpected(std::move(length.error()));
  // take compares the length with the bytes left first, so a huge declared length fails as end of
  // input before any string is built.
  auto body = take(*length);
  if (!body) return std::unexpected(std::move(body.error()));
  std::string out(reinterpret_cast<const char*>(body->data()), body->size());
  if (!utf8::is_valid(out)) return std::unexpected(error("invalid value: a string that is not UTF-8, expected a string"));
  return out;
}

// Fills exactly out.size() bytes or fails.
std::expected<void, DecodeError> WireReader::fixed(std::span<std::uint8_t> out) {
  auto body = take(out.size());
  if (!body) return std::unexpected(std::move(body.error()));
  std::copy(body->begin(), body->end(), out.begin());
  return {};
}

std::expected<std::uint32_t, DecodeError> WireReader::variant_index(std::uint32_t count) {
  auto index = varint_u32();
  if (!index) return std::unexpected(std::move(index.error()));
  if (*index >= count) return std::unexpected(unknown_variant(*index, count));
  return *index;
}

std::expected<void, DecodeError> WireReader::finish() const {
  if (remaining() != 0) return std::unexpected(error("Slice had bytes remaining after deserialization"));
  return {};
}

// ---- the messages ----

std::expected<ClientMessage, DecodeError> decode_client_message(std::span<const std::uint8_t> payload) {
  WireReader in(payload);
  // Index 0 is a request, 1 a cancel; any other fails in variant_index.
  auto kind = in.variant_index(2);
  if (!kind) return std::unexpected(std::move(kind.error()));
  ClientMessage out;
  if (*kind == 0) {
    auto request = read_request(in);
    if (!request) return std::unexpected(std::move(request.error()));
    out = *request;
  } else {
    auto cancel = read_cancel(in);
    if (!cancel) return std::unexpected(std::move(cancel.error()));
    out = *cancel;
  }
  // Bytes left after the message make the whole payload fail, even when the message itself read
  // correctly.
  if (auto done = in.finish(); !done) return std::unexpected(std::move(done.error()));
  return out;
}

std::expected<ClientMessage, DecodeError> decode_client_message(std::string_view payload) {
  return decode_client_message(
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size()));
}

// The counting pass alone: the size the copying pass will write.
std::size_t encoded_response_size(const RpcResponse& response) {
  CountingSink counter;
  Encoder<CountingSink>(counter).response(response);
  return counter.size;
}

void encode_response(const RpcResponse& response, std::string& out) {
  const std::size_t size = encoded_response_size(response);
  const std::size_t start = out.size();
  // The string grows once to its final size, then the copy fills the new tail.
  out.resize(start + size);
  CopyingSink copier{out.data() + start};
  Encoder<CopyingSink>(copier).response(response);
}

bool encode_response(const RpcResponse& response, ChargedBuffer& out) {
  const std::size_t size = encoded_response_size(response);
  const std::size_t start = out.size();
  // The charged buffer may refuse to grow; then nothing is written and false goes back. The
  // channel reserves every frame first, so its calls are not refused.
  if (!out.resize(start + size)) return false;
  CopyingSink copier{out.data() + start};
  Encoder<CopyingSink>(copier).response(response);
  return true;
}

// A read at t with 2 s and 500,000,000 ns left gives t + 2.5 s. Any deadline past the clock's
// range saturates to time_point::max(), which the channel treats as no deadline. The seconds are
// compared with the room before multiplying, so secs × 10^9 cannot overflow: total stays below the
// room plus one second.
std::chrono::steady_clock::time_point deadline_at(std::chrono::steady_clock::time_point read_at, WireDuration left) {
  using Clock = std::chrono::steady_clock;
  using std::chrono::nanoseconds;
  // Room left on the clock, in whole nanoseconds; a duration past it saturates.
  const auto room = std::chrono::duration_cast<nanoseconds>(Clock::time_point::max() - read_at).count();
  // Room is zero or less only when read_at already is the clock's maximum.
  if (room <= 0) return Clock::time_point::max();
  const auto room_secs = static_cast<std::uint64_t>(room) / kNanosPerSecond;
  if (left.secs > room_secs) return Clock::time_point::max();
  const auto total = static_cast<std::uint64_t>(left.secs) * kNanosPerSecond + left.nanos;
  if (total > static_cast<std::uint64_t>(room)) return Clock::time_point::max();
  return read_at + std::chrono::duration_cast<Clock::duration>(nanoseconds(static_cast<nanoseconds::rep>(total)));
}

}  // namespace corvelin::ipc::binrpc

// The binary RPC wire format: every variable-length form read and written,
// every refusal with its text, and each response record encoded and read
// back by the client-side reader.
#include <chrono>
#include <initializer_list>
#include <limits>
#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "support/binrpc_wire.hpp"
#include "server/ipc/binrpc/codec.hpp"

namespace corvelin::ipc {
namespace {

using binrpc::decode_client_message;
using binrpc::RpcResponse;
using core::CorvelinRpcResponse;
using testing::cancel_payload;
using testing::decode_response;
using testing::le_bytes;
using testing::request_payload;
using testing::trace_context_bytes;
using testing::varint;

// Bytes written out, NUL included.
std::string bytes(std::initializer_list<int> values) {
  // Building from ints lets a case hold 0x00 bytes, which a string literal would stop at, and each
  // value is narrowed to char so 0x80 to 0xFF keep their low byte.
  std::string out;
  for (const int v : values) out.push_back(static_cast<char>(v));
  return out;
}

// Starts from an empty buffer, so the result is exactly the bytes encode_response appends for one
// response.
std::string encoded(const RpcResponse& response) {
  std::string out;
  binrpc::encode_response(response, out);
  return out;
}

// The alternative is picked by index, not by type, because indices 5, 6 and 7 all hold a
// std::string and a string alone could not choose among them.
template <std::size_t I, class T>
RpcResponse ok_response(std::uint64_t id, T value) {
  return RpcResponse{id, CorvelinRpcResponse(std::in_place_index<I>, std::move(value))};
}

// Each id form sits in the id slot of a ping: message index 0, a 5 s 0 ns deadline, the trace
// context, the id, then request index 5, so only the id differs between rows.
TEST(BinaryRpcCodec, ReadsEveryVarintFormIncludingLongerThanNeeded) {
  const struct {
    std::string id_bytes;
    std::uint64_t id;
  } cases[] = {
      {bytes({0x00}), 0},
      {"\xFA", 250},
      {bytes({0xFB, 0xFB, 0x00}), 251},
      {"\xFB\xFF\xFF", 65535},
      {"\xFC" + le_bytes(65536, 4), 65536},
      {"\xFC\xFF\xFF\xFF\xFF", 0xFFFFFFFFull},
      {"\xFD" + le_bytes(1ull << 32, 8), 1ull << 32},
      {"\xFD\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF", std::numeric_limits<std::uint64_t>::max()},
      // Longer forms than needed are accepted.
      {bytes({0xFB, 0x07, 0x00}), 7},
      {bytes({0xFC, 0x07, 0x00, 0x00, 0x00}), 7},
      {"\xFD" + le_bytes(7, 8), 7},
  };
  for (const auto& c : cases) {
    const std::string payload = varint(0) + varint(5) + varint(0) + trace_context_bytes() + c.id_bytes + varint(5);
    auto message = decode_client_message(payload);
    ASSERT_TRUE(message) << c.id << ": " << message.error().text;
    const auto& request = std::get<binrpc::RpcRequest>(*message);
    EXPECT_EQ(request.id, c.id);
    // Checking the ping and the deadline as well shows the id's bytes were consumed exactly; a
    // form read short or long would shift the request index that follows.
    EXPECT_EQ(request.message, core::CorvelinRpcRequest::system_ping);
    EXPECT_EQ(request.context.deadline, (binrpc::WireDuration{5, 0}));
  }
}

// Values up to 250 take one byte; 251 to 65535 take marker 0xFB and two little-endian bytes, up to
// 2^32-1 take 0xFC and four, and above that 0xFD and eight. So 251, itself a marker, needs three
// bytes: 0xFB 0xFB 0x00.
TEST(BinaryRpcCodec, WritesTheShortestVarintForm) {
  const struct {
    std::uint64_t value;
    std::string bytes;
  } cases[] = {
      {0, std::string(1, '\0')},
      {250, "\xFA"},
      {251, bytes({0xFB, 0xFB, 0x00})},
      {65535, "\xFB\xFF\xFF"},
      {65536, "\xFC" + le_bytes(65536, 4)},
      {0xFFFFFFFFull, "\xFC\xFF\xFF\xFF\xFF"},
      {1ull << 32, "\xFD" + le_bytes(1ull << 32, 8)},
  };
  for (const auto& c : cases) {
    // The id and the first counter both carry the value.
    const auto response = ok_response<9>(c.value, core::MetricsReply{c.value, 1, 2, 3, 4});
    // Expected bytes: the id, 0x00 for success, response variant 9, then the five counters, the
    // first carrying the value and 1 to 4 taking one byte each.
    const std::string expected = c.bytes + std::string("\x00\x09", 2) + c.bytes + "\x01\x02\x03\x04";
    EXPECT_EQ(encoded(response), expected) << c.value;
    // Other tests build their payloads with the helper's varint, so it must agree with the codec.
    EXPECT_EQ(varint(c.value), c.bytes);
  }
}

TEST(BinaryRpcCodec, RefusesMalformedPayloadsWithTheirTexts) {
  // Markers 254 and 255 announce forms wider than 64 bits; wherever an integer is read, the
  // message index included, they are refused with this one text.
  const std::string u128 = "Invalid value (u128 range): you may have a version or configuration disagreement?";
  const std::string ping = varint(5);
  // A request header up to the id: message index 0, a 10 s 0 ns deadline and the trace context;
  // each row appends an id and a request index.
  const std::string ctx = varint(10) + varint(0) + trace_context_bytes();
  const struct {
    const char* what;
    std::string payload;
    std::string text;
  } cases[] = {
      {"marker 254 in a 64-bit field", varint(0) + ctx + "\xFE" + ping, u128},
      {"marker 255 in a 64-bit field", varint(0) + ctx + "\xFF" + ping, u128},
      {"marker 255 as the message index", "\xFF", u128},
      {"nanoseconds beyond 32 bits", varint(0) + varint(1) + varint(1ull << 32) + trace_context_bytes() + "\x01" + ping,
       "Invalid u32 4294967296: you may have a version disagreement?"},
      {"request index 11", varint(0) + ctx + varint(1) + varint(11),
       "invalid value: integer `11`, expected variant index 0 <= i < 11"},
      {"request index 251", varint(0) + ctx + varint(1) + varint(251),
       "invalid value: integer `251`, expected variant index 0 <= i < 11"},
      {"message index 2", varint(2), "invalid value: integer `2`, expected variant index 0 <= i < 2"},
      {"sampling decision 2", varint(1) + std::string(16, '\0') + varint(0) + varint(2) + varint(1),
       "invalid value: integer `2`, expected variant index 0 <= i < 2"},
      {"a byte after the request", request_payload(1, 5) + bytes({0}), "Slice had bytes remaining after deserialization"},
      {"a byte after the cancel", cancel_payload(1) + bytes({0}), "Slice had bytes remaining after deserialization"},
      {"seconds overflowed by the nanosecond carry",
       varint(0) + varint(std::numeric_limits<std::uint64_t>::max()) + varint(1'000'000'000) + trace_context_bytes() +
           varint(1) + ping,
       "overflow deserializing Duration"},
      {"empty payload", "", "unexpected end of file"},
      {"request cut inside the trace id", varint(0) + varint(1) + varint(0) + std::string(5, '\0'),
       "unexpected end of file"},
      {"varint cut after its marker", varint(0) + "\xFC\x01", "unexpected end of file"},
  };
  // ASSERT_FALSE stops on a row that decoded, so error() is read only on a failure.
  for (const auto& c : cases) {
    auto message = decode_client_message(c.payload);
    ASSERT_FALSE(message) << c.what;
    EXPECT_EQ(message.error().text, c.text) << c.what;
  }
}

// Nanoseconds of a second or more carry into the seconds: 1 s plus 2 500 000 000 ns becomes 3 s
// 500 000 000 ns. From max-4 seconds, 4 294 967 295 ns carries 4 s and lands exactly on the
// maximum with 294 967 295 ns left; one more second is the overflow refused above.
TEST(BinaryRpcCodec, DeadlineNanosecondsCarryIntoSeconds) {
  const struct {
    std::uint64_t secs;
    std::uint64_t nanos;
    binrpc::WireDuration expected;
  } cases[] = {
      {1, 2'500'000'000, {3, 500'000'000}},
      {0, 999'999'999, {0, 999'999'999}},
      {std::numeric_limits<std::uint64_t>::max(), 999'999'999, {std::numeric_limits<std::uint64_t>::max(), 999'999'999}},
      {std::numeric_limits<std::uint64_t>::max() - 4, 4'294'967'295, {std::numeric_limits<std::uint64_t>::max(), 294'967'295}},
  };
  for (const auto& c : cases) {
    auto message = decode_client_message(request_payload(9, 0, c.secs, c.nanos));
    ASSERT_TRUE(message) << c.secs << " " << c.nanos;
    EXPECT_EQ(std::get<binrpc::RpcRequest>(*message).context.deadline, c.expected);
  }
}

// A cancel is message index 1, the 16 trace id bytes, the span id, the sampling decision and the
// request id; span 300 takes the 0xFB form and sampling 1 decodes as Unsampled.
TEST(BinaryRpcCodec, DecodesACancelAndTheTraceContext) {
  const std::string trace_id = "\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0A\x0B\x0C\x0D\x0E\x0F\x10";
  auto message = decode_client_message(varint(1) + trace_id + varint(300) + varint(1) + varint(42));
  ASSERT_TRUE(message) << message.error().text;
  const auto& cancel = std::get<binrpc::RpcCancel>(*message);
  EXPECT_EQ(cancel.request_id, 42u);
  EXPECT_EQ(cancel.trace_context.span_id, 300u);
  EXPECT_EQ(cancel.trace_context.sampling, binrpc::SamplingDecision::Unsampled);
  EXPECT_EQ(cancel.trace_context.trace_id[0], 1);
  EXPECT_EQ(cancel.trace_context.trace_id[15], 16);
}

TEST(BinaryRpcCodec, PingAnswerBytes) {
  // Id 7, success 0x00, variant 5, then the length 4 as a one-byte varint and the text; the
  // explicit length 8 keeps the 0x00 byte inside the std::string.
  EXPECT_EQ(encoded(ok_response<5>(7, std::string("pong"))), std::string("\x07\x00\x05\x04pong", 8));
}

// Every response record, and a failure, goes out and comes back unchanged;
// the size is computed exactly and the bytes are appended to what the buffer
// held.
TEST(BinaryRpcCodec, EveryResponseRecordRoundTrips) {
  // Rows cover both booleans, an empty inner list, a non-ASCII string, negative zero, an empty
  // vector, counters at every varint width, and failures with the largest id, id 0, a negative
  // code and an empty text.
  const std::vector<RpcResponse> responses{
      ok_response<0>(1, true),
      ok_response<1>(2, false),
      ok_response<2>(3, core::HealthCheckReply{true, false, "corvelin", "0.2.18", "stopped"}),
      ok_response<3>(4, std::vector<core::CapabilityGroup>{{"security", {"scan", "detect"}}, {"health", {}}}),
      ok_response<4>(5, core::IdentityReply{"corvelin", "0.2.18", "security", "Apache-2.0", {"jsonrpc-2.0", "binrpc"}}),
      ok_response<5>(6, std::string("pong")),
      ok_response<6>(7, std::string("0.2.18")),
      ok_response<7>(8, std::string("running")),
      ok_response<8>(9, std::vector<core::ThreatSummary>{{"t-1", "DenialOfService { rate: 1.5 }", 0.875, "flood"},
                                                     {"t-2", "UnknownLineage", -0.0, "ünïcode"}}),
      ok_response<8>(10, std::vector<core::ThreatSummary>{}),
      ok_response<9>(11, core::MetricsReply{std::numeric_limits<std::uint64_t>::max(), 0, 251, 65536, 1ull << 32}),
      ok_response<10>(12, core::DefenseStatusReply{true, false, 300}),
      RpcResponse{std::numeric_limits<std::uint64_t>::max(), std::unexpected(binrpc::ServerError{1, "refused"})},
      RpcResponse{0, std::unexpected(binrpc::ServerError{-5, ""})},
  };
  for (const auto& response : responses) {
    // A non-empty buffer shows the encoder appends rather than overwrites, and the size check then
    // counts only the new bytes.
    std::string out = "prefix";
    binrpc::encode_response(response, out);
    ASSERT_EQ(out.size(), 6 + binrpc::encoded_response_size(response));
    ASSERT_EQ(out.substr(0, 6), "prefix");
    auto back = decode_response(std::string_view(out).substr(6));
    ASSERT_TRUE(back) << response.request_id << ": " << back.error().text;
    EXPECT_EQ(*back, response) << response.request_id;
  }
}

TEST(BinaryRpcCodec, ThreatSummaryCarriesTheConfidenceThird) {
  // 0.5 as an IEEE-754 double has the bits 0x3FE0000000000000, written low byte first.
  const auto out = encoded(ok_response<8>(1, std::vector<core::ThreatSummary>{{"i", "T", 0.5, "d"}}));
  // id, success, variant 8, one element, "i", "T", then the float's 8 bytes, then "d".
  EXPECT_EQ(out, std::string("\x01\x00\x08\x01\x01i\x01T", 8) + le_bytes(0x3FE0000000000000ull, 8) + "\x01" "d");
}

// deadline_at adds a wire duration to a time point and clamps at time_point::max when the sum
// would pass the clock's end.
TEST(BinaryRpcCodec, DeadlinesSaturateAtTheClocksEnd) {
  using Clock = std::chrono::steady_clock;
  const auto now = Clock::now();
  EXPECT_EQ(binrpc::deadline_at(now, {2, 500'000'000}), now + std::chrono::milliseconds(2500));
  EXPECT_EQ(binrpc::deadline_at(now, {0, 0}), now);
  EXPECT_EQ(binrpc::deadline_at(now, {std::numeric_limits<std::uint64_t>::max(), 999'999'999}),
            Clock::time_point::max());
  // These seconds still fit an int64 count of nanoseconds, yet adding them to now passes the end
  // and saturates too.
  EXPECT_EQ(binrpc::deadline_at(now, {std::numeric_limits<std::int64_t>::max() / 1'000'000'000, 0}),
            Clock::time_point::max());
  // Starting at the end, one nanosecond already saturates.
  EXPECT_EQ(binrpc::deadline_at(Clock::time_point::max(), {0, 1}), Clock::time_point::max());
}

}  // namespace
}  // namespace corvelin::ipc

// Binary RPC client messages and responses. What must hold: a payload
// either decodes to a message that, written again in the shortest forms,
// decodes to the same message, or it is refused with one of the decoder's
// own texts; and a response built from the input encodes to exactly the
// size announced and reads back (client side) to bytes that encode the same.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "fuzz_check.hpp"
#include "server/ipc/binrpc/codec.hpp"
#include "tests/support/binrpc_wire.hpp"

namespace {

using namespace corvelin;
using namespace corvelin::ipc;

// Accepts only the decoder's refusal texts listed here, some matched whole and some by a fixed
// start and end around a varying value; any other refusal text fails the check.
bool known_refusal(const std::string& text) {
  return text == "unexpected end of file" || text == "Slice had bytes remaining after deserialization" ||
         text == "overflow deserializing Duration" ||
         text == "Invalid value (u128 range): you may have a version or configuration disagreement?" ||
         (text.starts_with("Invalid u32 ") && text.ends_with(": you may have a version disagreement?")) ||
         (text.starts_with("invalid value: integer `") &&
          (text.ends_with("`, expected variant index 0 <= i < 2") ||
           text.ends_with("`, expected variant index 0 <= i < 11")));
}

// Writes a trace context the way the decoder reads it: the id's bytes as they are, then the span
// id and the sampling value as varints.
std::string trace_bytes(const binrpc::TraceContext& trace) {
  std::string out(trace.trace_id.begin(), trace.trace_id.end());
  return out + testing::varint(trace.span_id) + testing::varint(static_cast<std::uint8_t>(trace.sampling));
}

// Encodes a decoded message again with each integer in its shortest varint, tag first (0 request,
// 1 cancel) and fields in decoding order; a payload that used longer forms still decodes to the
// same message, so the check compares decoded messages rather than bytes.
std::string rewrite(const binrpc::ClientMessage& message) {
  using testing::varint;
  if (const auto* cancel = std::get_if<binrpc::RpcCancel>(&message)) {
    return varint(1) + trace_bytes(cancel->trace_context) + varint(cancel->request_id);
  }
  const auto& request = std::get<binrpc::RpcRequest>(message);
  return varint(0) + varint(request.context.deadline.secs) + varint(request.context.deadline.nanos) +
         trace_bytes(request.context.trace_context) + varint(request.id) +
         varint(static_cast<std::uint8_t>(request.message));
}

// A refused payload must give one of the listed texts; an accepted one must survive being written
// again.
void check_decode(std::string_view payload) {
  auto message = binrpc::decode_client_message(payload);
  if (!message) {
    FUZZ_CHECK(known_refusal(message.error().text));
    return;
  }
  if (const auto* request = std::get_if<binrpc::RpcRequest>(&*message)) {
    // Every decoded deadline keeps its nanoseconds below one second.
    FUZZ_CHECK(request->context.deadline.nanos < 1'000'000'000);
  }
  auto again = binrpc::decode_client_message(rewrite(*message));
  FUZZ_CHECK(again && *again == *message);
}

std::vector<std::string> texts(FuzzedDataProvider& in) {
  // Zero to three texts of up to 16 characters each, drawn from the input.
  std::vector<std::string> out(in.ConsumeIntegralInRange<std::size_t>(0, 3));
  for (auto& t : out) t = in.ConsumeRandomLengthString(16);
  return out;
}

binrpc::RpcResponse response_from(FuzzedDataProvider& in) {
  using core::CorvelinRpcResponse;
  binrpc::RpcResponse r;
  r.request_id = in.ConsumeIntegral<std::uint64_t>();
  // The range runs to kCorvelinRpcRequestCount inclusive; an index outside 0 to 10 falls to
  // default and builds a server error, so errors are drawn as well as replies.
  const auto index = in.ConsumeIntegralInRange<std::size_t>(0, core::kCorvelinRpcRequestCount);
  // Each call draws up to 24 characters, which need not be UTF-8; the braced initializers below
  // call it in the order written, so which field gets which bytes stays fixed.
  auto text = [&in] { return in.ConsumeRandomLengthString(24); };
  switch (index) {
    case 0: r.message = CorvelinRpcResponse(std::in_place_index<0>, in.ConsumeBool()); break;
    case 1: r.message = CorvelinRpcResponse(std::in_place_index<1>, in.ConsumeBool()); break;
    case 2:
      r.message = CorvelinRpcResponse(std::in_place_index<2>,
                                      core::HealthCheckReply{in.ConsumeBool(), in.ConsumeBool(), text(), text(), text()});
      break;
    case 3: {
      std::vector<core::CapabilityGroup> groups(in.ConsumeIntegralInRange<std::size_t>(0, 3));
      for (auto& g : groups) g = core::CapabilityGroup{text(), texts(in)};
      r.message = CorvelinRpcResponse(std::in_place_index<3>, std::move(groups));
      break;
    }
    case 4:
      r.message = CorvelinRpcResponse(std::in_place_index<4>, core::IdentityReply{text(), text(), text(), text(), texts(in)});
      break;
    case 5: r.message = CorvelinRpcResponse(std::in_place_index<5>, text()); break;
    case 6: r.message = CorvelinRpcResponse(std::in_place_index<6>, text()); break;
    case 7: r.message = CorvelinRpcResponse(std::in_place_index<7>, text()); break;
    case 8: {
      std::vector<core::ThreatSummary> threats(in.ConsumeIntegralInRange<std::size_t>(0, 3));
      for (auto& t : threats) t = core::ThreatSummary{text(), text(), in.ConsumeFloatingPoint<double>(), text()};
      r.message = CorvelinRpcResponse(std::in_place_index<8>, std::move(threats));
      break;
    }
    case 9:
      r.message = CorvelinRpcResponse(
          std::in_place_index<9>,
          core::MetricsReply{in.ConsumeIntegral<std::uint64_t>(), in.ConsumeIntegral<std::uint64_t>(),
                             in.ConsumeIntegral<std::uint64_t>(), in.ConsumeIntegral<std::uint64_t>(),
                             in.ConsumeIntegral<std::uint64_t>()});
      break;
    case 10:
      r.message = CorvelinRpcResponse(std::in_place_index<10>, core::DefenseStatusReply{in.ConsumeBool(), in.ConsumeBool(),
                                                                                         in.ConsumeIntegral<std::uint64_t>()});
      break;
    default:
      r.message = std::unexpected(binrpc::ServerError{in.ConsumeIntegral<std::int32_t>(), text()});
      break;
  }
  return r;
}

// Texts the client reads must be UTF-8; others are the encoder's business
// only, so the check reads back what a client could.
bool readable(const std::string& bytes) {
  auto back = testing::decode_response(bytes);
  // A text that is not UTF-8 makes the client refuse the whole response; that refusal counts as
  // readable, and any other refusal does not.
  return back.has_value() || back.error().text.starts_with("invalid value: a string that is not UTF-8");
}

void check_round_trip(FuzzedDataProvider& in) {
  const binrpc::RpcResponse response = response_from(in);
  std::string bytes;
  binrpc::encode_response(response, bytes);
  // The announced size must equal the number of bytes encoding actually wrote.
  FUZZ_CHECK(bytes.size() == binrpc::encoded_response_size(response));
  FUZZ_CHECK(readable(bytes));
  auto back = testing::decode_response(bytes);
  // A response the client refuses has nothing to encode again.
  if (!back) return;
  std::string again;
  binrpc::encode_response(*back, again);
  // Decoding and then encoding again must give back the very same bytes.
  FUZZ_CHECK(again == bytes);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The whole input is first a client payload and then the source the response is drawn from, so
  // one input feeds both checks.
  check_decode(std::string_view(reinterpret_cast<const char*>(data), size));
  FuzzedDataProvider in(data, size);
  check_round_trip(in);
  return 0;
}

/*
 * Builds binary RPC request and cancel payloads byte by byte, and decodes the server's response
 * payloads into the codec's types. The encoders join le_bytes through varint into full payloads.
 * The reader chains WireReader calls through take, which turns each std::expected into a bool, so
 * the first failure stops decoding and returns its DecodeError. decode_response reads the response
 * frame, and read_reply reads the payload of the chosen reply variant.
 */
#pragma once
// The client's side of the binary RPC wire, written apart from the server's
// encoder so each checks the other: request and cancel payloads built byte
// by byte, and a reader of the server's responses.
#include <bit>
#include <cstdint>
#include <expected>
#include <limits>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "server/ipc/binrpc/codec.hpp"

namespace corvelin::ipc::testing {

// Writes the low n bytes of v, least significant first; for example, v=0x0102 with n=2 gives 0x02
// 0x01. Bytes above n are dropped.
inline std::string le_bytes(std::uint64_t v, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out.push_back(static_cast<char>(v >> (8 * i)));
  return out;
}

// The shortest variable-length form.
inline std::string varint(std::uint64_t v) {
  // Values 0 to 250 fit in a single byte. Larger values get a one-byte marker and then 2, 4 or 8
  // little-endian bytes; for example, 300 becomes 0xFB 0x2C 0x01.
  if (v < 251) return std::string(1, static_cast<char>(v));
  if (v <= 0xFFFF) return "\xFB" + le_bytes(v, 2);
  if (v <= 0xFFFFFFFFull) return "\xFC" + le_bytes(v, 4);
  return "\xFD" + le_bytes(v, 8);
}

// A trace context of a fixed id, span 0, sampled.
inline std::string trace_context_bytes() { return std::string(16, '\x11') + varint(0) + varint(0); }

// A Request message: deadline, trace context, id, request variant index.
inline std::string request_payload(std::uint64_t id, std::uint64_t variant, std::uint64_t deadline_secs = 30,
                                   std::uint64_t deadline_nanos = 0) {
  // The leading varint(0) marks a request, just as varint(1) marks a cancel below. Fields go out
  // in the order the server decodes them: seconds, nanoseconds, the 18-byte trace context, then
  // the id and the variant.
  return varint(0) + varint(deadline_secs) + varint(deadline_nanos) + trace_context_bytes() + varint(id) +
         varint(variant);
}

// A cancel has no deadline or variant: just the marker, the trace context and the id of the
// request being cancelled.
inline std::string cancel_payload(std::uint64_t id) { return varint(1) + trace_context_bytes() + varint(id); }

// ---- reading responses ----

template <class T>
bool take(std::expected<T, binrpc::DecodeError>&& got, T& into, binrpc::DecodeError& error) {
  // On failure the error is moved into the out-parameter and into is left untouched. The bool
  // return lets calls chain with || and stop at the first failure.
  if (!got) {
    error = std::move(got.error());
    return false;
  }
  into = std::move(*got);
  return true;
}

inline std::expected<std::vector<std::string>, binrpc::DecodeError> read_texts(binrpc::WireReader& in) {
  binrpc::DecodeError error;
  std::uint64_t n = 0;
  // The count prefix comes first. Strings are then read one at a time, so a short payload fails at
  // the first missing string, not on allocation.
  if (!take(in.varint_u64(), n, error)) return std::unexpected(error);
  std::vector<std::string> out;
  for (std::uint64_t i = 0; i < n; ++i) {
    std::string text;
    if (!take(in.text(), text, error)) return std::unexpected(error);
    out.push_back(std::move(text));
  }
  return out;
}

// The response variant `index`'s payload.
inline std::expected<core::CorvelinRpcResponse, binrpc::DecodeError> read_reply(binrpc::WireReader& in,
                                                                               std::uint32_t index) {
  using core::CorvelinRpcResponse;
  binrpc::DecodeError e;
  // Carrying the index as an integral_constant makes it a compile-time value, which
  // std::in_place_index needs to pick the alternative.
  auto at = [](auto i, auto&& value) {
    return std::expected<CorvelinRpcResponse, binrpc::DecodeError>(
        CorvelinRpcResponse(std::in_place_index<decltype(i)::value>, std::forward<decltype(value)>(value)));
  };
  switch (index) {
    case 0:
    // Variants 0 and 1 both carry a bool, so the index alone tells them apart. A runtime branch
    // picks the matching compile-time index.
    case 1: {
      bool b = false;
      if (!take(in.boolean(), b, e)) return std::unexpected(e);
      return index == 0 ? at(std::integral_constant<std::size_t, 0>{}, b)
                        : at(std::integral_constant<std::size_t, 1>{}, b);
    }
    case 2: {
      core::HealthCheckReply r;
      // Reads the fields in wire order: alive, ready, name, version, state. Stops at the first
      // error.
      if (!take(in.boolean(), r.alive, e) || !take(in.boolean(), r.ready, e) || !take(in.text(), r.name, e) ||
          !take(in.text(), r.version, e) || !take(in.text(), r.state, e)) {
        return std::unexpected(e);
      }
      return at(std::integral_constant<std::size_t, 2>{}, std::move(r));
    }
    case 3: {
      std::uint64_t n = 0;
      if (!take(in.varint_u64(), n, e)) return std::unexpected(e);
      std::vector<core::CapabilityGroup> groups;
      for (std::uint64_t i = 0; i < n; ++i) {
        core::CapabilityGroup g;
        // Each group is a name followed by a count-prefixed list of method names.
        if (!take(in.text(), g.name, e) || !take(read_texts(in), g.methods, e)) return std::unexpected(e);
        groups.push_back(std::move(g));
      }
      return at(std::integral_constant<std::size_t, 3>{}, std::move(groups));
    }
    case 4: {
      core::IdentityReply r;
      if (!take(in.text(), r.name, e) || !take(in.text(), r.version, e) || !take(in.text(), r.domain, e) ||
          !take(in.text(), r.license, e) || !take(read_texts(in), r.protocols, e)) {
        return std::unexpected(e);
      }
      return at(std::integral_constant<std::size_t, 4>{}, std::move(r));
    }
    // Variants 5, 6 and 7 each carry one string and differ only in their index.
    case 5:
    case 6:
    case 7: {
      std::string t;
      if (!take(in.text(), t, e)) return std::unexpected(e);
      if (index == 5) return at(std::integral_constant<std::size_t, 5>{}, std::move(t));
      if (index == 6) return at(std::integral_constant<std::size_t, 6>{}, std::move(t));
      return at(std::integral_constant<std::size_t, 7>{}, std::move(t));
    }
    case 8: {
      std::uint64_t n = 0;
      if (!take(in.varint_u64(), n, e)) return std::unexpected(e);
      std::vector<core::ThreatSummary> threats;
      for (std::uint64_t i = 0; i < n; ++i) {
        core::ThreatSummary t;
        // Each entry is id, type, an f64 confidence, then a description, read in that order.
        if (!take(in.text(), t.id, e) || !take(in.text(), t.threat_type, e) || !take(in.f64(), t.confidence, e) ||
            !take(in.text(), t.description, e)) {
          return std::unexpected(e);
        }
        threats.push_back(std::move(t));
      }
      return at(std::integral_constant<std::size_t, 8>{}, std::move(threats));
    }
    case 9: {
      core::MetricsReply m;
      if (!take(in.varint_u64(), m.threats_detected, e) || !take(in.varint_u64(), m.threats_mitigated, e) ||
          !take(in.varint_u64(), m.scans_performed, e) || !take(in.varint_u64(), m.connections_quarantined, e) ||
          !take(in.varint_u64(), m.alerts_sent, e)) {
        return std::unexpected(e);
      }
      // Five varint counters, read in the order the struct declares them.
      return at(std::integral_constant<std::size_t, 9>{}, m);
    }
    // Every index past 9 lands here and is read as variant 10's fields.
    default: {
      core::DefenseStatusReply d;
      if (!take(in.boolean(), d.enabled, e) || !take(in.boolean(), d.auto_response, e) ||
          !take(in.varint_u64(), d.quarantined_count, e)) {
        return std::unexpected(e);
      }
      return at(std::integral_constant<std::size_t, 10>{}, d);
    }
  }
}

// One response payload, all of it.
inline std::expected<binrpc::RpcResponse, binrpc::DecodeError> decode_response(std::string_view payload) {
  binrpc::WireReader in(
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(payload.data()), payload.size()));
  binrpc::DecodeError e;
  binrpc::RpcResponse out;
  std::uint32_t result = 0;
  // The result index is limited to two values; 1 marks a server error and anything else a
  // successful reply.
  if (!take(in.varint_u64(), out.request_id, e) || !take(in.variant_index(2), result, e)) return std::unexpected(e);
  if (result == 1) {
    binrpc::ServerError error;
    // The error kind is a zigzag-encoded i32, followed by its detail text.
    if (!take(in.zigzag_i32(), error.kind, e) || !take(in.text(), error.detail, e)) return std::unexpected(e);
    out.message = std::unexpected(std::move(error));
  } else {
    std::uint32_t index = 0;
    // The reply's variant index is checked against the request count, so the request and response
    // enums must stay in step.
    if (!take(in.variant_index(core::kCorvelinRpcRequestCount), index, e)) return std::unexpected(e);
    auto reply = read_reply(in, index);
    if (!reply) return std::unexpected(std::move(reply.error()));
    out.message = std::move(*reply);
  }
  // Even a fully decoded message fails if finish reports an error on what is left of the payload.
  if (auto done = in.finish(); !done) return std::unexpected(std::move(done.error()));
  return out;
}

}  // namespace corvelin::ipc::testing

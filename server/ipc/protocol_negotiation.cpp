/*
 * Carries out the one-line protocol offer that follows a leading "P". read_and_answer races the
 * line read against the deadline, puts the "P" back on the text, reads the comma list after the
 * prefix and picks the first offered protocol the server speaks, then writes the one-line answer.
 * Bytes buffered past the line go back to the stream before anything is written.
 * negotiate_protocol_line wraps it and discards its result once the reader has seen the end of
 * input.
 */
#include "server/ipc/protocol_negotiation.hpp"

#include <algorithm>
#include <variant>

#include <fmt/format.h>

#include "common/ascii.hpp"
#include "common/env.hpp"
#include "common/io_error.hpp"
#include "common/line_reader.hpp"
#include "common/log.hpp"
#include "common/log_text.hpp"
#include "common/log_limit.hpp"
#include "common/log_targets.hpp"
#include "common/protocol.hpp"
#include "common/utf8.hpp"

namespace corvelin::ipc {

namespace {

// Example: the piece " JSON-RPC " trims and lower-cases to "json-rpc", which gives JsonRpc; an
// unknown name gives nothing and is skipped by the caller.
std::optional<ProtocolKind> kind_named(std::string_view piece) {
  const std::string name = ascii::to_lower(env::trim(piece));
  if (name == BINARY_PROTOCOL_NAME || name == "binary") return ProtocolKind::BinaryRpc;
  if (name == "jsonrpc" || name == "json-rpc" || name == "json_rpc") return ProtocolKind::JsonRpc;
  return std::nullopt;
}

ProtocolKind fallback_timed_out() {
  LOG_DEBUG(kNegotiationTarget, "G65 negotiation timed out — fallback to JSON-RPC");
  return ProtocolKind::JsonRpc;
}

ProtocolKind fallback_read_error(std::string_view text) {
  LOG_WARN_LIMITED(kNegotiationTarget, "G65 negotiation read error: {}", text);
  return ProtocolKind::JsonRpc;
}

Task<std::optional<ProtocolKind>> read_and_answer(ConnectionStream& stream, LineReader& reader) {
  asio::steady_timer deadline(co_await asio::this_coro::executor, kNegotiationDeadline);
  // `||` races the read against the timer: whichever finishes first decides, and the one that lost
  // is cancelled. Index 1 means the deadline came first.
  auto raced = co_await (reader.read_line(kMaxNegotiationLineBytes) || deadline.async_wait(use_tuple));
  if (raced.index() == 1) co_return fallback_timed_out();
  const LineReader::Outcome outcome = std::get<0>(raced);
  switch (outcome.status) {
    // Treated like a timeout here, but because the reader has ended, negotiate_protocol_line
    // replaces this with nothing.
    case LineReader::Status::End:
      co_return fallback_timed_out();
    case LineReader::Status::Failed:
      co_return fallback_read_error(IoError::from_error_code(outcome.error).display());
    // The one read failure that closes the connection instead of falling back to JSON-RPC.
    case LineReader::Status::TooLong:
      LOG_WARN_LIMITED(kNegotiationTarget, "G65 negotiation line longer than {} bytes — closing connection",
                       kMaxNegotiationLineBytes);
      co_return std::nullopt;
    case LineReader::Status::Line:
      break;
  }
  const std::string_view line = reader.line();
  // Falls back before the hand-back, so the bytes read with this line are dropped.
  if (!utf8::is_valid(line)) co_return fallback_read_error("stream did not contain valid UTF-8");
  // Only the line belongs to the negotiation: what the client sent behind it
  // in the same write is the start of the protocol that follows, whichever
  // that turns out to be.
  if (!stream.hand_back(reader.take_buffered())) co_return std::nullopt;

  // The "P" was consumed during selection and is put back so the prefix check sees the whole
  // offer: the line "ROTOCOLS: binary" becomes "PROTOCOLS: binary".
  std::string text = "P";
  text += line;
  const std::string_view offer = env::trim(text);
  if (!offer.starts_with(kProtocolsPrefix)) {
    LOG_WARN_LIMITED(kNegotiationTarget, "G65: first byte was 'P' but line is not PROTOCOLS: {}",
                     log::peer_text(offer));
    co_return ProtocolKind::JsonRpc;
  }
  const auto offered = parse_protocol_list(offer.substr(kProtocolsPrefix.size()));
  // An offer that names no known protocol goes on as JSON-RPC with no answer written.
  if (offered.empty()) co_return ProtocolKind::JsonRpc;

  const ProtocolKind chosen = choose_protocol(offered);
  LOG_DEBUG(kNegotiationTarget, "G65 negotiated: {}", protocol_kind_name(chosen));
  const std::string reply = format_protocol_reply(chosen);
  // A failed write also falls back to JsonRpc, without the INFO line.
  if (co_await stream.write_all(reply)) co_return ProtocolKind::JsonRpc;
  LOG_INFO(kNegotiationTarget, "G65 protocol selected: {}", protocol_kind_name(chosen));
  co_return chosen;
}

}  // namespace

std::string_view protocol_kind_name(ProtocolKind kind) {
  // Any kind other than BinaryRpc reads as "jsonrpc".
  return kind == ProtocolKind::BinaryRpc ? BINARY_PROTOCOL_NAME : std::string_view("jsonrpc");
}

std::vector<ProtocolKind> parse_protocol_list(std::string_view list) {
  std::vector<ProtocolKind> out;
  // Duplicates are kept: "binary, binary" yields two BinaryRpc entries.
  ascii::for_each_comma_piece(list, [&out](std::string_view piece) {
    if (auto kind = kind_named(piece)) out.push_back(*kind);
    return true;
  });
  return out;
}

ProtocolKind choose_protocol(const std::vector<ProtocolKind>& offered) {
  for (const ProtocolKind kind : offered) {
    // The client's order decides: "jsonrpc, binary" gives JsonRpc, although kServerProtocols lists
    // BinaryRpc first. An empty list gives JsonRpc.
    if (std::ranges::find(kServerProtocols, kind) != kServerProtocols.end()) return kind;
  }
  return ProtocolKind::JsonRpc;
}

std::string format_protocol_reply(ProtocolKind kind) { return fmt::format("PROTOCOL: {}\n", protocol_kind_name(kind)); }

Task<std::optional<ProtocolKind>> negotiate_protocol_line(ConnectionStream& stream) {
  LineReader reader(stream);
  const auto next = co_await read_and_answer(stream, reader);
  // Nothing follows an offer that the end of input cut off; and the stream,
  // once at its end, would not report that end a second time.
  if (reader.ended()) co_return std::nullopt;
  co_return next;
}

}  // namespace corvelin::ipc

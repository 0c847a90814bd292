// The negotiation line, after the "P" that chose it: the offer list reader
// on its own, then the whole exchange over a socket pair inside the process.
// What must hold: the offer list gives the known names in the offer's order
// (pieces between commas, trimmed, any ASCII case); the server picks the
// first one; it answers exactly when the line is a UTF-8 "PROTOCOLS: " offer
// naming a known protocol, with that choice; the connection closes when the
// line is too long or the input ended (after answering an offer that the end
// cut off), else goes on in the protocol chosen (JSON-RPC when nothing was
// agreed).
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/env.hpp"
#include "common/utf8.hpp"
#include "fuzz_check.hpp"
#include "log_sink.hpp"
#include "server/ipc/protocol_negotiation.hpp"
#include "socket_run.hpp"

namespace {

using namespace corvelin;
using ipc::ProtocolKind;

std::optional<ProtocolKind> named(std::string_view piece) {
  std::string name(env::trim(piece));
  for (char& c : name) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (name == "binrpc" || name == "binary") return ProtocolKind::BinaryRpc;
  if (name == "jsonrpc" || name == "json-rpc" || name == "json_rpc") return ProtocolKind::JsonRpc;
  return std::nullopt;
}

std::vector<ProtocolKind> expected_list(std::string_view list) {
  std::vector<ProtocolKind> out;
  for (;;) {
    const auto comma = list.find(',');
    if (auto kind = named(list.substr(0, comma))) out.push_back(*kind);
    if (comma == std::string_view::npos) return out;
    list.remove_prefix(comma + 1);
  }
}

void check_offer_list(std::string_view list) {
  const auto offered = ipc::parse_protocol_list(list);
  FUZZ_CHECK(offered == expected_list(list));
  const auto chosen = ipc::choose_protocol(offered);
  FUZZ_CHECK(chosen == (offered.empty() ? ProtocolKind::JsonRpc : offered.front()));
  const auto reply = ipc::format_protocol_reply(chosen);
  FUZZ_CHECK(reply == "PROTOCOL: " + std::string(ipc::protocol_kind_name(chosen)) + "\n");
}

struct Expected {
  std::optional<ProtocolKind> result;
  std::string reply;
};

Expected expected_exchange(std::string_view bytes) {
  if (bytes.empty()) return {};
  const auto feed = bytes.find('\n');
  std::string_view line = bytes.substr(0, feed);
  if (feed != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
  if (line.size() > ipc::kMaxNegotiationLineBytes) return {};
  Expected out{ProtocolKind::JsonRpc, {}};
  if (utf8::is_valid(line)) {
    const std::string text = "P" + std::string(line);
    const std::string_view offer = env::trim(text);
    if (offer.starts_with(ipc::kProtocolsPrefix)) {
      const auto offered = expected_list(offer.substr(ipc::kProtocolsPrefix.size()));
      if (!offered.empty()) out = {offered.front(), ipc::format_protocol_reply(offered.front())};
    }
  }
  // An offer cut off by the end of input is still answered, but nothing
  // can follow it: the connection closes.
  if (feed == std::string_view::npos) out.result = std::nullopt;
  return out;
}

std::optional<ProtocolKind> g_result;

Task<void> negotiate(ipc::ConnectionStream stream) { g_result = co_await ipc::negotiate_protocol_line(stream); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::format_and_drop_logs();
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  check_offer_list(bytes);

  // Longer inputs than one read of the line reader would make the
  // outcome depend on how the kernel splits them; the limit is tested
  // by the unit tests.
  if (size > 4096) return 0;
  g_result = std::nullopt;
  const auto started = std::chrono::steady_clock::now();
  const std::string received = fuzz::run_connection(bytes, negotiate);
  // The offer must arrive within the negotiation deadline, in real time: on a
  // machine so loaded that the exchange took that long, the deadline may
  // rightly have won over a complete offer, so the outcome says nothing.
  if (std::chrono::steady_clock::now() - started >= ipc::kNegotiationDeadline) return 0;
  const Expected expected = expected_exchange(bytes);
  FUZZ_CHECK(g_result == expected.result);
  FUZZ_CHECK(received == expected.reply);
  return 0;
}

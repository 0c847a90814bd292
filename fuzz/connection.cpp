// A connection's first bytes through the protocol choice (probe, JSON-RPC
// signalled or not, the one-line negotiation, refusals) and then the line
// reader of the JSON-RPC loop, over a socket pair inside the process. The
// JSON-RPC handlers are stand-ins that count the lines they get, so this
// target is about framing, not methods. What must hold: the probe gets
// exactly its answer; a refused connection gets nothing; JSON-RPC handlers
// see exactly the lines the bytes hold (cut at LF, one CR before it
// dropped, trimmed, empty ones skipped, ending at the first line that is
// not UTF-8), in order, each answered on its own line.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/env.hpp"
#include "common/utf8.hpp"
#include "fuzz_check.hpp"
#include "log_sink.hpp"
#include "server/ipc/protocol_negotiation.hpp"
#include "server/ipc/framing/reply_sink.hpp"
#include "server/ipc/connections.hpp"
#include "server/ipc/jsonrpc/connection_loop.hpp"
#include "server/ipc/protocol_selection.hpp"
#include "socket_run.hpp"

namespace {

using namespace corvelin;
using ipc::ConnectionContext;

struct Seen {
  std::string line;
  bool batch;
};
std::vector<Seen> g_seen;  // the lines of the current input, in order

Task<ipc::LineOutcome> count_line(std::string line, bool batch, ipc::ReplySink& sink) {
  g_seen.push_back(Seen{std::move(line), batch});
  sink.text() += "#" + std::to_string(g_seen.size() - 1);
  co_return ipc::LineOutcome{};
}

// Counts each line, single or batch; nothing else to do.
struct StandInLines {
  static Task<ipc::LineOutcome> single(std::string_view line, const ipc::Services&, const ConnectionContext&,
                                       ipc::ReplySink& sink, ipc::ConnectionFraming) {
    return count_line(std::string(line), false, sink);
  }
  static Task<ipc::LineOutcome> batch(std::string_view line, const ipc::Services&, const ConnectionContext&,
                                      ipc::ReplySink& sink, ipc::ConnectionFraming) {
    return count_line(std::string(line), true, sink);
  }
  static Task<void> request_rejected(const ipc::Services&, std::string) { co_return; }
  static Task<void> connection_ended(const ipc::Services&, std::optional<std::string>, std::uint64_t) { co_return; }
};

// handle_connection with the stand-in lines.
Task<void> serve(ipc::ConnectionStream stream) {
  static const auto services = std::make_shared<const ipc::Services>();
  auto context = co_await ipc::open_connection(stream, ipc::unix_peer(), services);
  if (!context) co_return;
  co_await ipc::serve_lines(std::move(stream), std::move(*context), services, StandInLines{});
}

// The lines the JSON-RPC loop hands on for these bytes, worked out directly.
std::vector<std::string> expected_lines(std::string_view bytes) {
  std::vector<std::string> out;
  while (!bytes.empty()) {
    const auto feed = bytes.find('\n');
    std::string_view line = bytes.substr(0, feed);
    bytes.remove_prefix(feed == std::string_view::npos ? bytes.size() : feed + 1);
    if (feed != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    if (!utf8::is_valid(line)) break;
    const auto trimmed = env::trim(line);
    if (!trimmed.empty()) out.emplace_back(trimmed);
  }
  return out;
}

// "#0\n#1\n..." for the lines seen.
std::string expected_answers() {
  std::string out;
  for (std::size_t i = 0; i < g_seen.size(); ++i) out += "#" + std::to_string(i) + "\n";
  return out;
}

void check_jsonrpc(std::string_view lines_bytes, const std::string& received) {
  const auto lines = expected_lines(lines_bytes);
  FUZZ_CHECK(g_seen.size() == lines.size());
  for (std::size_t i = 0; i < lines.size(); ++i) {
    FUZZ_CHECK(g_seen[i].line == lines[i]);
    FUZZ_CHECK(g_seen[i].batch == lines[i].starts_with('['));
  }
  FUZZ_CHECK(received == expected_answers());
}

// After "P": at most the negotiation's answer, then JSON-RPC answers.
void check_negotiated(const std::string& received) {
  std::string_view rest = received;
  for (const auto kind : {ipc::ProtocolKind::JsonRpc, ipc::ProtocolKind::BinaryRpc}) {
    const auto answer = ipc::format_protocol_reply(kind);
    if (rest.starts_with(answer)) {
      rest.remove_prefix(answer.size());
      if (kind == ipc::ProtocolKind::BinaryRpc) FUZZ_CHECK(rest.empty() && g_seen.empty());
      break;
    }
  }
  FUZZ_CHECK(rest == expected_answers());
  for (const auto& seen : g_seen) {
    FUZZ_CHECK(!seen.line.empty() && utf8::is_valid(seen.line) && env::trim(seen.line) == seen.line);
    FUZZ_CHECK(seen.line.find('\n') == std::string::npos);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::format_and_drop_logs();
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  g_seen.clear();
  const std::string received = fuzz::run_connection(input, serve);

  if (size == 0) {
    FUZZ_CHECK(received.empty() && g_seen.empty());
    return 0;
  }
  const std::uint8_t first = data[0];
  if (first == 0xEC) {
    const int type = size > 1 ? data[1] : -1;
    if (type == 0x00) {
      FUZZ_CHECK(received == ipc::kProbeReply && g_seen.empty());
    } else if (type >= 0x01 && type <= 0x03) {
      // Without a secure-session provider a signalled handshake is plain JSON-RPC.
      check_jsonrpc(input.substr(2), received);
    } else {
      FUZZ_CHECK(received.empty() && g_seen.empty());
    }
  } else if (first == '{') {
    check_jsonrpc(input, received);
  } else if (first == 'P') {
    check_negotiated(received);
  } else {
    FUZZ_CHECK(received.empty() && g_seen.empty());
  }
  return 0;
}

#pragma once
// Stand-ins for the JSON-RPC line handler, for tests of the loop and of what
// runs around it (protocol selection, negotiation, the secure session,
// listeners): answers given by functions the test chooses, handed to the
// loop's template (serve_lines) where the server's own loop calls the line
// handler directly; and the echo most of those tests use, which records
// each line with the context it came with.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/asio.hpp"
#include "server/ipc/connections.hpp"
#include "server/ipc/front/connection_context.hpp"
#include "server/ipc/front/services.hpp"
#include "server/ipc/jsonrpc/connection_loop.hpp"

namespace corvelin::ipc::testing {

// The loop's four answers as functions of the test's; without
// `on_request_rejected` or `on_connection_ended` those two do nothing.
struct StandInLines {
  using Handler = std::function<Task<LineOutcome>(std::string_view line, const Services& services,
                                                  const ConnectionContext& context, ReplySink& sink,
                                                  ConnectionFraming framing)>;
  Handler single;
  Handler batch;
  std::function<Task<void>(const Services& services, std::string reason)> on_request_rejected;
  std::function<Task<void>(const Services& services, std::optional<std::string> session_id,
                           std::uint64_t registration)>
      on_connection_ended;

  Task<void> request_rejected(const Services& services, std::string reason) {
    if (on_request_rejected) co_await on_request_rejected(services, std::move(reason));
  }
  Task<void> connection_ended(const Services& services, std::optional<std::string> session_id,
                              std::uint64_t registration) {
    if (on_connection_ended) co_await on_connection_ended(services, std::move(session_id), registration);
  }
};

using LineAnswer =
    std::function<Task<LineOutcome>(std::string line, const ConnectionContext& context, ReplySink& sink)>;

// Single lines and batches alike go to `answer`.
inline StandInLines answering_every_line(LineAnswer answer) {
  StandInLines handlers;
  handlers.single = [answer = std::move(answer)](std::string_view line, const Services&,
                                                 const ConnectionContext& context, ReplySink& sink, ConnectionFraming) {
    return answer(std::string(line), context, sink);
  };
  handlers.batch = handlers.single;
  return handlers;
}

// What the echo saw, line by line.
struct Echoed {
  std::mutex mutex;
  std::vector<std::string> lines;
  std::vector<ConnectionContext> contexts;

  std::vector<std::string> seen_lines() {
    std::lock_guard lock(mutex);
    return lines;
  }
  void clear() {
    std::lock_guard lock(mutex);
    lines.clear();
    contexts.clear();
  }
};

inline Task<LineOutcome> echo_line(std::shared_ptr<Echoed> echoed, std::string line, ConnectionContext context,
                                   ReplySink& sink) {
  std::lock_guard lock(echoed->mutex);
  echoed->lines.push_back(line);
  echoed->contexts.push_back(std::move(context));
  sink.text() += line + "!";
  co_return LineOutcome{};
}

// Answers every line with the line and "!", and records both.
inline StandInLines echo_handlers(std::shared_ptr<Echoed> echoed) {
  return answering_every_line(
      [echoed = std::move(echoed)](std::string line, const ConnectionContext& context, ReplySink& sink) {
        return echo_line(echoed, std::move(line), context, sink);
      });
}

// handle_connection with the JSON-RPC lines answered by `lines`.
inline Task<void> handle_connection_with(ConnectionStream stream, Peer peer, std::shared_ptr<const Services> services,
                                         StandInLines lines) {
  auto context = co_await open_connection(stream, std::move(peer), services);
  if (!context) co_return;
  co_await serve_lines(std::move(stream), std::move(*context), std::move(services), std::move(lines));
}

}  // namespace corvelin::ipc::testing

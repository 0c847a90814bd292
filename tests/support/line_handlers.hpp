#pragma once
// Stand-ins for the JSON-RPC line handlers, for tests of what runs around
// the loop (protocol selection, negotiation, the secure session, listeners):
// handlers that answer every line through one function, and the echo most of
// those tests use, which records each line with the context it came with.
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/asio.hpp"
#include "server/ipc/front/connection_context.hpp"
#include "server/ipc/front/services.hpp"
#include "server/ipc/jsonrpc/connection_loop.hpp"

namespace corvelin::ipc::testing {

using LineAnswer =
    std::function<Task<LineOutcome>(std::string line, const ConnectionContext& context, ReplySink& sink)>;

// Single lines and batches alike go to `answer`.
inline JsonRpcHandlers answering_every_line(LineAnswer answer) {
  JsonRpcHandlers handlers;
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
inline JsonRpcHandlers echo_handlers(std::shared_ptr<Echoed> echoed) {
  return answering_every_line(
      [echoed = std::move(echoed)](std::string line, const ConnectionContext& context, ReplySink& sink) {
        return echo_line(echoed, std::move(line), context, sink);
      });
}

}  // namespace corvelin::ipc::testing

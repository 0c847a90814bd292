#pragma once
// Turns one line of JSON-RPC text into at most one line of reply text: a
// single request or a batch, malformed input answered with error replies,
// well-formed requests handed to the dispatcher one after another, and no
// reply for notifications. Keeps nothing from one line to the next.
#include <optional>
#include <string>
#include <string_view>

#include "common/asio.hpp"
#include "server/ipc/connection_context.hpp"

namespace corvelin::ipc {

// A line that is not a JSON array. Absent: write nothing (a notification).
Task<std::optional<std::string>> handle_single_request(std::string_view line, const SharedCore& core, AuthMode mode,
                                                       const ConnectionContext& ctx);

// A line that starts with "[": one JSON array of the element replies, a
// single error object when the batch is unreadable or empty, or nothing when
// every element was a notification.
Task<std::optional<std::string>> handle_batch(std::string_view line, const SharedCore& core, AuthMode mode,
                                              const ConnectionContext& ctx);

}  // namespace corvelin::ipc

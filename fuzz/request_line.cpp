// One JSON-RPC line answered by the real request handlers (single request
// or batch) with a real core built from the defaults and no data directory,
// so nothing is written to disk. The input is split into lines as the
// connection loop cuts them and answered in order on one fresh core, so
// sequences of calls (quarantine, then release) are reached too. What must
// hold: nothing escapes the handlers; a reply is one line of valid JSON: a
// single request's reply is an object with "jsonrpc":"2.0", exactly one of
// result and error, and the request's id (null for a line that is not a
// request); a notification gets no reply, except a standalone negotiation,
// which is always answered; a batch reply is an array of such
// objects or one error object. A line that is one zarn.negotiate request in
// the array form is that request, not a batch.
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "common/env.hpp"
#include "common/json_read.hpp"
#include "common/utf8.hpp"
#include "fuzz_check.hpp"
#include "log_sink.hpp"
#include "server/ipc/rpc/messages.hpp"
#include "server/ipc/framing/reply_sink.hpp"
#include "server/ipc/jsonrpc/line_handler.hpp"

namespace {

using namespace corvelin;
using json::Json;

// The one call into the request handlers, as the connection loop makes it:
// the place to follow when their signature changes.
Task<std::optional<std::string>> answer_line(std::string_view line, const ipc::Services& services) {
  const ipc::ConnectionContext context;  // a Unix connection in permissive mode
  std::optional<std::string> reply;
  // Whole replies, as a sealed-frame transport would take them; the limit is
  // far above anything one input can produce.
  ipc::BoundedReplySink sink(std::size_t{1} << 30, [&reply](std::string_view text) -> Task<bool> {
    reply.emplace(text);
    co_return true;
  });
  const ipc::LineOutcome outcome =
      line.starts_with('[')
          ? co_await ipc::handle_batch(line, services, context, sink, ipc::ConnectionFraming::Plain)
          : co_await ipc::handle_single_request(line, services, context, sink, ipc::ConnectionFraming::Plain);
  FUZZ_CHECK(outcome.go_on);
  FUZZ_CHECK(!outcome.upgrade);  // no session is registered: no keys can be agreed
  FUZZ_CHECK(co_await sink.finish());
  co_return reply;
}

void check_reply_object(const Json& reply) {
  FUZZ_CHECK(reply.is_object());
  FUZZ_CHECK(reply.contains("jsonrpc") && reply.at("jsonrpc") == "2.0");
  FUZZ_CHECK(reply.contains("id"));
  FUZZ_CHECK(reply.contains("result") != reply.contains("error"));
  if (reply.contains("error")) {
    const Json& error = reply.at("error");
    FUZZ_CHECK(error.at("code").is_number_integer());
    FUZZ_CHECK(error.at("message").is_string() && !error.at("message").get_ref<const std::string&>().empty());
  }
}

void check_answer(std::string_view line, const std::optional<std::string>& reply) {
  if (reply) {
    FUZZ_CHECK(reply->find('\n') == std::string::npos);
    FUZZ_CHECK(utf8::is_valid(*reply));
  }
  auto request = ipc::parse_request(line);
  const bool negotiation = request && request->method == "zarn.negotiate";
  if (line.starts_with('[') && !negotiation) {
    if (!reply) return;  // every element was a notification
    auto parsed = json::parse_strict(*reply);
    FUZZ_CHECK(parsed.has_value());
    if ((*parsed)->is_array()) {
      FUZZ_CHECK(!(*parsed)->empty());
      for (const auto& element : **parsed) check_reply_object(element);
    } else {
      check_reply_object(**parsed);
      FUZZ_CHECK((*parsed)->at("id").is_null() && (*parsed)->contains("error"));
    }
    return;
  }
  // A standalone negotiation is answered even without an id (with id null):
  // the client needs its outcome to know whether the framing changes.
  if (request && request->is_notification() && !negotiation) {
    FUZZ_CHECK(!reply);
    return;
  }
  FUZZ_CHECK(reply.has_value());
  // Read as the request was, so that an id too large for 64 bits compares
  // by its digits.
  json::RepeatedKeys repeated;
  auto parsed = json::parse_noting_repeats(*reply, repeated, {}, ipc::kExactId);
  FUZZ_CHECK(parsed.has_value());
  check_reply_object(**parsed);
  FUZZ_CHECK((*parsed)->at("id") == (request && request->id ? *request->id : Json(nullptr)));
}

Task<void> start_core(ipc::SharedCore core) {
  auto writer = co_await core->write();
  auto started = co_await writer->start();
  FUZZ_CHECK(started.has_value());
}

Task<void> answer_all(std::string_view input) {
  core::Config config;
  config.service.data_dir.clear();  // no quarantine file: nothing touches the disk
  // A small audit ring: its wrap-around is reached within one input, and a
  // fresh core per input stays cheap.
  config.audit_log_capacity = 16;
  auto core = std::make_shared<RwLocked<core::Corvelin>>(std::in_place, std::move(config),
                                                        core::LineageVerifier::local());
  co_await start_core(core);
  // No verifier: no token verifies, as with CORVELIN_CAPABILITY_TOKENS unset.
  ipc::Services services;
  services.core = core;
  while (!input.empty()) {
    const auto feed = input.find('\n');
    std::string_view line = input.substr(0, feed);
    input.remove_prefix(feed == std::string_view::npos ? input.size() : feed + 1);
    if (!utf8::is_valid(line)) break;  // the connection loop closes there
    line = env::trim(line);
    if (line.empty()) continue;
    const auto reply = co_await answer_line(line, services);
    check_answer(line, reply);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::format_and_drop_logs();
  static asio::io_context io;
  io.restart();
  bool finished = false;
  asio::co_spawn(io, answer_all(std::string_view(reinterpret_cast<const char*>(data), size)),
                 [&finished](std::exception_ptr error) {
                   // Nothing may escape the request handlers.
                   if (error) std::rethrow_exception(error);
                   finished = true;
                 });
  io.run();
  FUZZ_CHECK(finished);
  return 0;
}

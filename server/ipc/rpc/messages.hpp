#pragma once
// The JSON-RPC 2.0 records of the server: the request as read from one line
// (or one batch element) with the reader's fault texts, and the reply
// envelope, written compact with its keys in the fixed wire order straight
// into the caller's buffer.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/json_dismantle.hpp"
#include "common/json_error.hpp"
#include "common/json_read.hpp"
#include "common/json_write.hpp"
#include "common/charged_buffer.hpp"
#include "common/charged_value.hpp"
#include "common/message_budget.hpp"

namespace corvelin::ipc {

struct Request {
  Request() = default;
  Request(Request&&) = default;
  // Its values, and those it held before an assignment, go without the
  // memory the library's own destruction takes (json::dismantle): on every
  // way out, unwinding included.
  Request& operator=(Request&& other) noexcept;
  ~Request();

  // What the values parsed for this request hold, counted against the
  // connection's share of the message budget for as long as the request (or
  // the call made of it) keeps them. First, so that it goes after them.
  ValueCharge held;
  std::string jsonrpc;  // any text here; the dispatcher accepts only "2.0"
  std::string method;
  std::optional<json::Json> params;  // absent for a missing key and for null
  // Absent only for a missing key: null is an id. An integer inside it too
  // large for 64 bits is an exact integer, written back as it came.
  std::optional<json::Json> id;
  // Keys given twice inside params, where the later value stands; the typed
  // readers of params refuse their own members among them.
  json::RepeatedKeys params_repeats;

  bool is_notification() const { return !id.has_value(); }
  // Lets every value it holds go now, params without the library's own
  // destruction, and leaves it empty; its charge is left as it is, for the
  // caller to bring down once they have gone.
  void let_go();
};

// Where a request's integers keep their digits however large: its id, the
// "id" member or the array form's fourth item, is echoed as it came.
inline constexpr json::ExactIntegersIn kExactId{"id", 3};

// One request from the text of one line: an object (other keys skipped with
// whatever their values hold, one of the four given twice refused) or an
// array [jsonrpc, method, params?, id?]. Faults carry " at line L column C".
// What it builds counts against `share` (none: nothing counted); past the
// budget the fault has over_budget set.
std::expected<Request, json::JsonError> parse_request(std::string_view line, MessageGuard* share = nullptr);

// One request from an already parsed value, a batch element read with
// kExactId, with the keys its read noted as repeated and the charge of what
// it holds: the same rules, faults without a position, more than four array
// items refused as "invalid length {n}, expected fewer elements in array".
std::expected<Request, json::JsonError> request_from_value(
    json::Owned&& value, json::RepeatedKeys repeated = {}, ValueCharge held = {});

// The reply id, moved out of the request's (never copied: a deep copy of a
// large id could fail half way); null when it has none.
json::Owned take_reply_id(std::optional<json::Json>& id) noexcept;

struct JsonRpcError {
  std::int32_t code = 0;
  std::string message;
  std::optional<json::Json> data;  // written when present; the service never sets it
};

// A result written straight into the reply's text when the reply is
// serialized, for a result too large to be built as a value first (the
// quarantine map's listing): its text is charged piece by piece as the
// reply's buffer grows, and nothing holds the result whole but that text.
class ResultText {
 public:
  virtual ~ResultText() = default;
  // Appends the result's compact JSON text; once `out` has refused an
  // append it may stop, the rest being dropped anyway.
  virtual void write(ChargedBuffer& out) const = 0;
  // What it holds in memory until it is written, as memory_held counts a value.
  virtual std::size_t memory_held() const = 0;
};

struct JsonRpcResponse {
  // What the reply's values hold (its id, its result or error), counted
  // against the connection's share until it is written, once a call has
  // counted it (count_with). First, so that it goes after them.
  ValueCharge held;
  std::string jsonrpc = "2.0";
  // The id and the result go without allocating, however the reply goes.
  std::optional<json::Owned> result;  // present exactly in a success reply, unless result_text is
  std::unique_ptr<const ResultText> result_text;  // the result, written as the reply is
  // The reply's "error" member, present exactly in an error reply (named
  // apart from the error() constructor below).
  std::optional<JsonRpcError> err;
  json::Owned id;
  // The budget refused to keep what the reply holds: it is never written,
  // and the connection closes.
  bool over_budget = false;

  static JsonRpcResponse success(json::Owned id, json::Owned result);
  // A success whose result is written as the reply is.
  static JsonRpcResponse written(json::Owned id, std::unique_ptr<const ResultText> result);
  static JsonRpcResponse error(json::Owned id, std::int32_t code, std::string_view message);
  // -32601 with the caller's text ("unknown method: {}").
  static JsonRpcResponse method_not_found(json::Owned id, std::string message);

  // Counts what the reply holds in `charge` (what its call held for the id,
  // on the connection's share), which it keeps from now on. Past the budget,
  // after the budget's WARN, the reply is over_budget.
  void count_with(ValueCharge&& charge);
};

// What a reply holds in memory beyond its own object.
std::size_t memory_held(const JsonRpcResponse& response);

// Appends {"jsonrpc":..,"result":..|"error":{"code":..,"message":..,"data":..},"id":..}
// without spaces or a line end; absent parts are left out, id always written.
// Into a charged buffer, the text is charged before it grows: a reply that
// would pass the budget stops there, and the buffer says so (refused()), as
// it does for a reply over_budget, of which nothing is written.
void serialize_response(const JsonRpcResponse& response, std::string& out);
void serialize_response(const JsonRpcResponse& response, ChargedBuffer& out);

}  // namespace corvelin::ipc

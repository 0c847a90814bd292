/*
 * Checks how JSON-RPC request text becomes a Request and how a reply is written back as text.
 * Tables of ReadCase rows feed parse_request, which reads a whole line and puts positions in its
 * faults, or request_from_value, which takes an element that is already parsed and gives no
 * positions. read_outcome turns either result into one string, so each row is a single string
 * comparison. The id tests carry an id from a parsed request through take_reply_id into
 * JsonRpcResponse::error and serialize_response, and check that its text survives. The budget test
 * charges replies to a MessageGuard share before writing them into a ChargedBuffer.
 */
#include "server/ipc/rpc/messages.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "common/json_read.hpp"
#include "common/message_budget.hpp"
#include "support/log_capture.hpp"

namespace corvelin::ipc {
namespace {

using json::Json;

// An absent optional prints as "<absent>", so it cannot be mistaken for a JSON null that is
// present, which prints as "null".
std::string text_of(const std::optional<Json>& v) { return v ? json::to_compact(*v) : "<absent>"; }

// One table row: the input text and the outcome string it must produce.
struct ReadCase {
  std::string line;
  std::string expected;  // "jsonrpc|method|params|id" or the fault's display text
};

// A failure gives the error's display text. A success joins the four fields with "|", so
// {"jsonrpc":"2.0","method":"m"} gives "2.0|m|<absent>|<absent>".
std::string read_outcome(const std::expected<Request, json::JsonError>& r) {
  if (!r) return r.error().display();
  return r->jsonrpc + "|" + r->method + "|" + text_of(r->params) + "|" + text_of(r->id);
}

// Covers the object form, where keys may come in any order, unknown keys are skipped and key names
// may be escaped. Also covers the positional form [jsonrpc, method, params, id], where the
// trailing elements may be left off.
TEST(ParseRequest, ReadsObjectAndArrayFormsWithTheirOptionalParts) {
  const ReadCase cases[] = {
      {R"({"jsonrpc":"2.0","method":"m","params":{"a":1},"id":7})", R"(2.0|m|{"a":1}|7)"},
      {R"({"jsonrpc":"2.0","method":"m"})", "2.0|m|<absent>|<absent>"},
      // null params reads as absent, null id is an id
      {R"({"jsonrpc":"2.0","method":"m","params":null,"id":null})", "2.0|m|<absent>|null"},
      {R"({"id":{"k":[1]},"method":"m","jsonrpc":"1.0"})", R"(1.0|m|<absent>|{"k":[1]})"},
      // unknown keys are skipped whatever they hold
      {R"( {"x":{"y":[1,{"z":2}]},"jsonrpc":"2.0","w":[],"method":"m","id":false} )", "2.0|m|<absent>|false"},
      {R"({"jsonrpc":"2.0","\u006dethod":"m","id":""})", R"(2.0|m|<absent>|"")"},
      {R"(["2.0","m"])", "2.0|m|<absent>|<absent>"},
      {R"(["2.0","m",null,5])", "2.0|m|<absent>|5"},
      {R"(["2.0","m",[1],null])", "2.0|m|[1]|null"},
  };
  // The input line is streamed after a mismatch, so a failing row names its input.
  for (const auto& c : cases) EXPECT_EQ(read_outcome(parse_request(c.line)), c.expected) << c.line;
}

TEST(ParseRequest, FaultsCarryThePositionWhereAFieldReaderStops) {
  const ReadCase cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"not json", "expected ident at line 1 column 2"},
      {R"({"jsonrpc":"2.0","method":"m"} x)", "trailing characters at line 1 column 32"},
      {R"({"jsonrpc":"2.0"})", "missing field `method` at line 1 column 17"},
      {R"({"method":"m","id":1 })", "missing field `jsonrpc` at line 1 column 22"},
      {R"({})", "missing field `jsonrpc` at line 1 column 2"},
      {R"({"jsonrpc":"2.0","method":"a","method":"b"})", "duplicate field `method` at line 1 column 38"},
      {R"({"jsonrpc":2,"method":"m"})", "invalid type: integer `2`, expected a string at line 1 column 12"},
      {R"({"jsonrpc":"2.0","method":["m"]})", "invalid type: sequence, expected a string at line 1 column 26"},
      // the first wrong type in text order wins
      {R"({"method":null,"jsonrpc":true})", "invalid type: null, expected a string at line 1 column 14"},
      {R"({"jsonrpc":"2.0","method":"m"
,"x":1,"jsonrpc2":"","method":1})",
       "duplicate field `method` at line 2 column 29"},
      {"5", "invalid type: integer `5`, expected struct Request at line 1 column 1"},
      {R"( "abc")", R"(invalid type: string "abc", expected struct Request at line 1 column 6)"},
      {"[]", "invalid length 0, expected struct Request with 4 elements at line 1 column 2"},
      {R"(["2.0"])", "invalid length 1, expected struct Request with 4 elements at line 1 column 7"},
      {R"([1,"m"])", "invalid type: integer `1`, expected a string at line 1 column 2"},
      {R"(["2.0","m",null,5,6])", "trailing characters at line 1 column 19"},
  };
  for (const auto& c : cases) EXPECT_EQ(read_outcome(parse_request(c.line)), c.expected) << c.line;
}

// The request object is one level, so 127 nested arrays inside it make 128 levels and are read.
// 128 arrays make 129 levels and are refused.
TEST(ParseRequest, RefusesNestingDeeperThan128) {
  const std::string ok =
      R"({"jsonrpc":"2.0","method":"m","params":)" + std::string(127, '[') + std::string(127, ']') + "}";
  EXPECT_TRUE(parse_request(ok).has_value());
  const std::string deep =
      R"({"jsonrpc":"2.0","method":"m","params":)" + std::string(128, '[') + std::string(128, ']') + "}";
  const auto r = parse_request(deep);
  ASSERT_FALSE(r.has_value());
  // Only the prefix is compared; the column in the message is not checked.
  EXPECT_TRUE(r.error().display().starts_with("recursion limit exceeded at line 1 column ")) << r.error().display();
}

// Batch elements arrive already parsed, so their faults have no "at line … column" suffix. An
// array that is too long reports its length instead of trailing characters.
TEST(RequestFromValue, ReadsBatchElementsWithoutPositions) {
  const ReadCase cases[] = {
      {R"({"jsonrpc":"2.0","method":"m","id":null})", "2.0|m|<absent>|null"},
      {R"(["2.0","health.liveness",null,5])", "2.0|health.liveness|<absent>|5"},
      {"1", "invalid type: integer `1`, expected struct Request"},
      {R"({"method":"m"})", "missing field `jsonrpc`"},
      {R"({"jsonrpc":"2.0","method":7})", "invalid type: integer `7`, expected a string"},
      {"[]", "invalid length 0, expected struct Request with 4 elements"},
      {R"(["2.0","m",null,5,6])", "invalid length 5, expected fewer elements in array"},
  };
  for (const auto& c : cases) {
    // Every row must pass parse_strict, so the faults under test come from request_from_value
    // alone.
    auto value = json::parse_strict(c.line);
    ASSERT_TRUE(value.has_value()) << c.line;
    EXPECT_EQ(read_outcome(request_from_value(std::move(*value))), c.expected) << c.line;
  }
}

TEST(RequestFromValue, RefusesItsOwnMembersGivenTwiceAndKeepsParamsRepeatsForTheirReaders) {
  const ReadCase cases[] = {
      {R"({"jsonrpc":"2.0","method":"a","id":1,"method":"b"})", "duplicate field `method`"},
      {R"({"jsonrpc":"2.0","id":1,"id":2,"method":7})", "duplicate field `id`"},
      {R"({"jsonrpc":"2.0","method":"m","x":1,"x":{"y":2,"y":3},"id":{"a":1,"a":2}})", R"(2.0|m|<absent>|{"a":2})"},
  };
  for (const auto& c : cases) {
    // parse_noting_repeats keeps the last value of a repeated key and notes the repeat in
    // `repeated`. request_from_value refuses repeats of its own fields, yet lets the id
    // {"a":1,"a":2} through as {"a":2}.
    json::RepeatedKeys repeated;
    auto value = json::parse_noting_repeats(c.line, repeated);
    ASSERT_TRUE(value.has_value()) << c.line;
    EXPECT_EQ(read_outcome(request_from_value(std::move(*value), repeated)), c.expected) << c.line;
  }

  // A line reads the same way; the repeats noted inside params go with them.
  for (auto line : {R"({"jsonrpc":"2.0","method":"m","params":{"k":1,"k":2,"o":{"j":1,"j":2}},"x":{"z":1,"z":2}})",
                    R"(["2.0","m",{"k":1,"k":2,"o":{"j":1,"j":2}}])"}) {
    // Both the object form and the array form must attach the repeats found inside params, both
    // the outer "k" and the nested "o"."j", to params_repeats.
    auto r = parse_request(line);
    ASSERT_TRUE(r.has_value()) << line;
    ASSERT_TRUE(r->params.has_value());
    EXPECT_EQ(json::to_compact(*r->params), R"({"k":2,"o":{"j":2}})");
    EXPECT_TRUE(r->params_repeats.contains(*r->params, "k"));
    EXPECT_TRUE(r->params_repeats.contains((*r->params)["o"], "j"));
  }
}

// The id is echoed as it came: an integer of any size keeps its digits,
// from a line and from a batch element alike; what fits 64 bits, floats and
// other values keep their forms.
TEST(RequestId, IntegersOfAnySizeAreEchoedWithTheirDigits) {
  // id is spliced as raw text into the request; echoed is what the reply's id must read, e.g. 1e3
  // comes back as 1000.0.
  const struct {
    std::string id;
    std::string echoed;
  } cases[] = {
      {"123456789012345678901234567890", "123456789012345678901234567890"},
      {"-123456789012345678901234567890", "-123456789012345678901234567890"},
      {"18446744073709551616", "18446744073709551616"},
      {"18446744073709551615", "18446744073709551615"},
      {"-9223372036854775808", "-9223372036854775808"},
      {"-9223372036854775809", "-9223372036854775809"},
      {std::string(500, '9'), std::string(500, '9')},
      {"1.5", "1.5"},
      {"1e3", "1000.0"},
      {"-0", "-0.0"},
      {R"(["a",99999999999999999999])", R"(["a",99999999999999999999])"},
      {R"("99999999999999999999")", R"("99999999999999999999")"},
  };
  // Takes the id by value because take_reply_id moves out of it. Returns the serialized -32601
  // error reply.
  const auto echoed = [](std::optional<Json> id) {
    std::string out;
    serialize_response(JsonRpcResponse::error(take_reply_id(id), -32601, "m"), out);
    return out;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    const std::string reply = R"({"jsonrpc":"2.0","error":{"code":-32601,"message":"m"},"id":)" + c.echoed + "}";
    // The 20-digit number in params still reads as a float (1e20 below), so digits are kept
    // exactly only for the id.
    const std::string line = R"({"jsonrpc":"2.0","method":"m","params":{"n":99999999999999999999},"id":)" + c.id + "}";
    auto single = parse_request(line);
    ASSERT_TRUE(single.has_value()) << single.error().display();
    EXPECT_EQ(echoed(single->id), reply);
    // params read as ever
    EXPECT_EQ(json::to_compact(*single->params), R"({"n":1e20})");
    EXPECT_EQ(echoed(parse_request(R"(["2.0","m",null,)" + c.id + "]")->id), reply);

    // A two-element batch: the object line, then the array form, both with the same id.
    const std::string elements = "[" + line + R"(,["2.0","m",null,)" + c.id + "]]";
    json::ArrayElements batch(elements, kExactId);
    for (int element = 0; element < 2; ++element) {
      auto read = batch.next();
      ASSERT_TRUE(read.has_value() && read->has_value());
      // Each element is passed on with the repeats noted while it was read, as parse_request does
      // for a single line.
      auto request = request_from_value(std::move((*read)->value), (*read)->repeated);
      ASSERT_TRUE(request.has_value()) << request.error().display();
      EXPECT_EQ(echoed(request->id), reply);
    }
  }
}

// The "prefix:" start checks that serialize_response appends to its buffer and does not overwrite
// it.
std::string serialized(const JsonRpcResponse& r) {
  std::string out = "prefix:";
  serialize_response(r, out);
  return out;
}

TEST(SerializeResponse, WritesTheEnvelopeInWireOrderWithoutSpaces) {
  EXPECT_EQ(serialized(JsonRpcResponse::success(Json(7), *json::parse_strict(R"({"b":1,"a":[true,null]})"))),
            R"(prefix:{"jsonrpc":"2.0","result":{"a":[true,null],"b":1},"id":7})");
  EXPECT_EQ(serialized(JsonRpcResponse::success(nullptr, nullptr)),
            R"(prefix:{"jsonrpc":"2.0","result":null,"id":null})");
  EXPECT_EQ(serialized(JsonRpcResponse::error(Json("x"), -32600, "empty batch")),
            R"(prefix:{"jsonrpc":"2.0","error":{"code":-32600,"message":"empty batch"},"id":"x"})");
  EXPECT_EQ(serialized(JsonRpcResponse::method_not_found(Json::array({1}), "unknown method: a\"b\n\x01/é")),
            "prefix:{\"jsonrpc\":\"2.0\",\"error\":{\"code\":-32601,\"message\":\"unknown method: "
            "a\\\"b\\n\\u0001/é\"},\"id\":[1]}");

  // -2147483647 - 1 is the lowest 32-bit int, written so that the literal stays in int range. data
  // appears after message only once it is set.
  auto with_data = JsonRpcResponse::error(Json(1), -2147483647 - 1, "m");
  with_data.err->data = Json::object({{"k", 1}});
  EXPECT_EQ(serialized(with_data),
            R"(prefix:{"jsonrpc":"2.0","error":{"code":-2147483648,"message":"m","data":{"k":1}},"id":1})");
}

// A reply counts what it holds against its call's share; one the budget
// cannot keep is not written, and its text is marked refused, so that the
// connection closes as for any reply past the budget.
TEST(SerializeResponse, AReplyPastTheBudgetIsNotWrittenAndRefusesItsText) {
  // Warnings are captured so the test can check that the refused reply logs exactly one line.
  corvelin::testing::LogCapture log("warn");
  // A 64 KiB budget: the 1000-character success fits, but the 128 KiB error message alone passes
  // it.
  MessageBudget budget(64 * 1024);
  MessageGuard share(budget);
  auto kept = JsonRpcResponse::success(Json(1), Json(std::string(1000, 'k')));
  // count_with charges the reply's memory to share. On refusal it sets over_budget and leaves
  // share's held total unchanged, as checked after the second call.
  kept.count_with(ValueCharge(&share));
  EXPECT_FALSE(kept.over_budget);
  EXPECT_EQ(share.held(), memory_held(kept));
  auto refused = JsonRpcResponse::error(Json(2), -32602, std::string(128 * 1024, 'r'));
  refused.count_with(ValueCharge(&share));
  EXPECT_TRUE(refused.over_budget);
  EXPECT_EQ(share.held(), memory_held(kept));
  // Writing an over_budget reply into a ChargedBuffer leaves the buffer empty and marks it
  // refused.
  ChargedBuffer out(&share);
  serialize_response(refused, out);
  EXPECT_TRUE(out.refused());
  EXPECT_TRUE(out.empty());
  EXPECT_EQ(log.lines().size(), 1u);
}

// An empty optional yields a JSON null; otherwise the held value comes out, structure intact.
TEST(TakeReplyId, MovesTheIdOutOrGivesNull) {
  std::optional<Json> none;
  EXPECT_EQ(*take_reply_id(none), Json(nullptr));
  const Json given = Json::object({{"a", Json::array({1, 2})}});
  std::optional<Json> id = given;
  EXPECT_EQ(*take_reply_id(id), given);
}

}  // namespace
}  // namespace corvelin::ipc

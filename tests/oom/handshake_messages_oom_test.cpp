// Each message of the secure-session handshake, read and written with each
// allocation failing in turn, once and for good: the process lives, the
// message is what it always is unless std::bad_alloc ends the handshake, and
// nothing stays charged.
#include <gtest/gtest.h>

#include <cstdint>
#include <span>
#include <string>

#include <fmt/format.h>

#include "common/json_dismantle.hpp"
#include "common/json_read.hpp"
#include "oom/oom_run.hpp"
#include "server/ipc/zarn/handshake_messages.hpp"

namespace corvelin::ipc::zarn {
namespace {

using namespace corvelin::testing;

// Views the string's bytes without copying them, so each string must outlive the view; every text
// here lives for the whole test.
zarn::PayloadView handshake_bytes(const std::string& text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Members the reader skips, with whatever they hold.
std::string skipped_members() {
  // Builds 24 numbers, 0,37,74,… up to 23*37 = 851, so the reader has a long array to skip. The
  // doubled braces in the format are literal braces for fmt.
  std::string numbers;
  for (int i = 0; i < 24; ++i) numbers += fmt::format("{}{}", i == 0 ? "" : ",", i * 37);
  return fmt::format(R"("skipped":[{}],"nested":{{"a":[1,{{"b":["x","y"]}}],"c":"\u00e9"}})", numbers);
}

// A parse failure is recorded as a test failure, and an empty Owned is returned in its place.
json::Owned read_handshake_json(const std::string& text) {
  auto parsed = json::parse_strict(text);
  EXPECT_TRUE(parsed.has_value()) << text;
  return parsed ? std::move(*parsed) : json::Owned();
}

// Each lambda does the work for one message and returns its result as a string. That string is the
// usual value unless running out of memory ends the work. The same counted share charges every
// reader.
TEST(HandshakeMessagesOom, ReadersAndWritersSurviveEveryFailure) {
  CountedShare counted;
  // Runs after each failing run and checks that the share got back everything charged during that
  // run, for that allocation number and mode.
  const auto nothing_held = [&](std::size_t n, AllocationFailure mode) { counted.expect_all_given_back(n, mode); };
  const std::string hello = R"({"client_ephemeral_pub":"Y2xpZW50LWtleQ==",)" + skipped_members() + "}";
  const std::string answer = R"({"response":"cmVzcG9uc2U=","preferred_cipher":"chacha20-poly1305",)" +
                             skipped_members() + "}";
  const json::Owned created = read_handshake_json(
      R"({"challenge":"Y2hhbGxlbmdl","server_ephemeral_pub":"c2VydmVy","session_token":"dG9rZW4=",)" +
      skipped_members() + "}");
  const json::Owned verified =
      read_handshake_json(R"({"verified":true,"session_id":"s-1","cipher":"chacha20-poly1305",)" + skipped_members() + "}");

  const auto read_hello = [&] {
    auto read = read_client_hello(handshake_bytes(hello), &counted.share);
    // Failures become "fault: " plus the error text, so a failed read can never equal the usual
    // key.
    return read ? (*read)->client_ephemeral_pub : "fault: " + read.error().display();
  };
  const auto read_answer = [&] {
    auto read = read_challenge_response(handshake_bytes(answer), &counted.share);
    return read ? (*read)->response + " " + (*read)->preferred_cipher : "fault: " + read.error().display();
  };
  const auto server_hello = [&] { return write_server_hello(server_hello_from_result(*created)); };
  const auto verify_result = [&] {
    const VerifyOutcome outcome = read_verify_result(*verified);
    const auto* accepted = std::get_if<VerifyAccepted>(&outcome);
    // Any outcome other than VerifyAccepted gives "refused", and a missing session id shows as
    // "-".
    return accepted ? accepted->session_id.value_or("-") + " " + accepted->cipher : "refused";
  };
  const auto replies = [&] {
    return write_handshake_complete("chacha20-poly1305", "s-1") + write_handshake_error("verification failed");
  };
  // Reads both client messages again and builds the three parameter objects from them, so one
  // failing run covers both the reads and the building; a failed read gives "fault".
  const auto provider_params = [&] {
    auto hello_read = read_client_hello(handshake_bytes(hello), &counted.share);
    auto answer_read = read_challenge_response(handshake_bytes(answer), &counted.share);
    if (!hello_read || !answer_read) return std::string("fault");
    const json::Owned created_params = create_session_params("family-seed");
    const json::Owned verify = verify_params(**hello_read, **answer_read, "dG9rZW4=");
    const json::Owned negotiate = negotiate_params("chacha20-poly1305", "dG9rZW4=");
    return json::to_compact(*created_params) + json::to_compact(*verify) + json::to_compact(*negotiate);
  };
  // Each message gets its own pass over every allocation, in both failure modes, with its own
  // report.
  report_allocations("ClientHello", expect_usual_or_out_of_memory("ClientHello", read_hello, nothing_held));
  report_allocations("ChallengeResponse",
                     expect_usual_or_out_of_memory("ChallengeResponse", read_answer, nothing_held));
  report_allocations("ServerHello", expect_usual_or_out_of_memory("ServerHello", server_hello, nothing_held));
  report_allocations("verify result", expect_usual_or_out_of_memory("verify result", verify_result, nothing_held));
  report_allocations("handshake replies", expect_usual_or_out_of_memory("handshake replies", replies, nothing_held));
  report_allocations("provider params",
                     expect_usual_or_out_of_memory("provider params", provider_params, nothing_held));
}

}  // namespace
}  // namespace corvelin::ipc::zarn

// Protocol selection alone, straight on a stream: what each signal is
// classified as, and which byte goes back to the stream for what follows.
#include "server/ipc/protocol_selection.hpp"

#include <gtest/gtest.h>

#include <span>
#include <string>
#include <utility>
#include <vector>

#include "support/log_capture.hpp"
#include "support/socket_peer.hpp"
#include "support/stream_pair.hpp"
#include "support/task_runner.hpp"

namespace corvelin::ipc {
namespace {

using corvelin::ipc::testing::stream_pair;

TEST(ProtocolSelectionTest, ClassifiesTheSignalAndHandsBackOnlyAnUnsignalledFirstByte) {
  using P = SelectedProtocol;
  const struct {
    std::string input;
    SelectedProtocol selected;
    std::string handed_back;
  } cases[] = {
      {std::string("\xEC\x00", 2), P::Probe, ""},
      {"\xEC\x01", P::JsonRpc, ""},
      {"\xEC\x02", P::SecureSession, ""},
      {"\xEC\x03", P::SecureSession, ""},
      {"\xEC\x04", P::None, ""},
      {"\xED", P::None, ""},
      {"\xEE", P::None, ""},
      {"P", P::Negotiation, ""},
      {"{", P::UnsignalledJsonRpc, "{"},
      {"[", P::UnsignalledHandshake, "["},
      {std::string("\0", 1), P::UnsignalledHandshake, std::string("\0", 1)},
      {"", P::None, ""},
      {"\xEC", P::None, ""},
  };
  corvelin::testing::LogCapture logs{"corvelin::ipc=debug"};
  corvelin::testing::TaskRunner runner;
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.input));
    auto [stream, client] = stream_pair(runner.executor());
    // A signal cut short by the end of input; else what follows the signal,
    // which the selection leaves unread.
    const bool cut_short = c.input.empty() || c.input == "\xEC";
    ASSERT_TRUE(client.send(cut_short ? c.input : c.input + "rest"));
    if (cut_short) client.finish();
    EXPECT_EQ(runner.run(select_protocol(stream, "UDS")), c.selected);
    ASSERT_EQ(stream.handed_back(), c.handed_back.size());
    char buf[8];
    EXPECT_EQ(std::string(buf, stream.read_ready(std::span<char>(buf, c.handed_back.size()))), c.handed_back);
  }
}

}  // namespace
}  // namespace corvelin::ipc

#include "server/ipc/transport/yield_after_reply.hpp"

#include <gtest/gtest.h>

#include <string>

namespace corvelin::ipc {
namespace {

// Each of `replies` replies follows a read that emptied the socket; the
// looks after the yields find bytes as `hits` says ('h') or nothing. One
// letter per read: Y for a yield first, '.' for none.
std::string yields(YieldAfterReply& policy, int replies, std::string_view hits = "") {
  std::string out;
  std::size_t look = 0;
  for (int i = 0; i < replies; ++i) {
    policy.read_socket(true);
    policy.replied();
    if (!policy.yield_first()) {
      out += '.';
      continue;
    }
    out += 'Y';
    const bool hit = look < hits.size() && hits[look] == 'h';
    ++look;
    policy.looked(hit ? 10 : 0, true);
  }
  return out;
}

TEST(YieldAfterReply, OnlyAReplyAfterAReadThatEmptiedTheSocketCountsAndOnlyOnce) {
  YieldAfterReply policy;
  yields(policy, 15);  // one reply short of a probe
  policy.read_socket(false);
  policy.replied();
  EXPECT_FALSE(policy.yield_first());  // the next request may be there already
  EXPECT_FALSE(policy.yield_first());  // the reply was counted for that read
  policy.read_socket(true);
  EXPECT_FALSE(policy.yield_first());  // no reply since
  policy.replied();
  EXPECT_TRUE(policy.yield_first());   // the sixteenth reply that counts
}

TEST(YieldAfterReply, WithoutHitsEverySixteenthReplyYields) {
  YieldAfterReply policy;
  EXPECT_EQ(yields(policy, 32), std::string(15, '.') + "Y" + std::string(15, '.') + "Y");
}

TEST(YieldAfterReply, HitsKeepItYieldingAndThreeMissesAreTriedBeforeItWaitsAgain) {
  YieldAfterReply policy;
  yields(policy, 15);
  EXPECT_EQ(yields(policy, 6, "hhhmmm"), "YYYYYY");
  EXPECT_EQ(yields(policy, 16), std::string(15, '.') + "Y");
}

}  // namespace
}  // namespace corvelin::ipc

// The key that hashes keys given twice: drawn from the kernel's random
// source, retried where the source asks to be asked again, and never a key
// the process made up when the source fails.
#include "common/json_repeats.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

namespace corvelin::json {
namespace {

// Sources that answer in the ways getrandom(2) may.
ssize_t interrupted_then_one_byte_at_a_time(void* buffer, std::size_t length, unsigned) {
  static int calls = 0;
  if (calls++ == 0) {
    errno = EINTR;
    return -1;
  }
  std::memset(buffer, 0xA5, length > 0 ? 1 : 0);
  return length > 0 ? 1 : 0;
}
ssize_t not_implemented(void*, std::size_t, unsigned) {
  errno = ENOSYS;
  return -1;
}
ssize_t gives_nothing(void*, std::size_t, unsigned) { return 0; }
ssize_t claims_bytes_it_never_writes(void*, std::size_t length, unsigned) { return static_cast<ssize_t>(length); }

TEST(RepeatKeyDraw, TakesEveryByteFromTheSourceAndRefusesWhenItFails) {
  const auto drawn = detail::repeat_key_from(&interrupted_then_one_byte_at_a_time);
  ASSERT_TRUE(drawn.has_value()) << drawn.error();
  SipHashKey expected;
  expected.fill(0xA5);
  EXPECT_EQ(*drawn, expected);

  const auto refused = detail::repeat_key_from(&not_implemented);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), "the random source (getrandom) failed: Function not implemented");
  const auto empty = detail::repeat_key_from(&gives_nothing);
  ASSERT_FALSE(empty.has_value());
  EXPECT_EQ(empty.error(), "the random source (getrandom) gave no bytes");

  // A key left as it was made, all zero, would hash as a guessable key does.
  const auto zero = detail::repeat_key_from(&claims_bytes_it_never_writes);
  ASSERT_FALSE(zero.has_value());
  EXPECT_EQ(zero.error(), "the random source (getrandom) gave an all-zero key");

  // The process's own key comes from the kernel's source, which answers here,
  // and the key the reader hashes with is that one, never all zero.
  EXPECT_TRUE(draw_repeat_key().has_value());
  const auto& in_use = detail::repeat_key_in_use();
  ASSERT_TRUE(in_use.has_value());
  EXPECT_NE(*in_use, SipHashKey{});
}

}  // namespace
}  // namespace corvelin::json

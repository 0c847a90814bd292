#include "common/json_dismantle.hpp"

#include <gtest/gtest.h>
#include <malloc.h>

#include <string>

#include "common/json_read.hpp"
#include "support/process_memory.hpp"

namespace corvelin::json {
namespace {

using corvelin::testing::memory_kib;
using corvelin::testing::reset_peak_memory;

// A parsed request's params: a million numbers in an array inside an object,
// beside a text and a deep value.
Json params() {
  std::string text = R"({"source":"10.0.0.1","deep":)" + std::string(100, '[') + "1" + std::string(100, ']') +
                     R"(,"pad":[1)";
  for (int i = 0; i < 1000000; ++i) text += ",1";
  return *parse_strict(text + "]}");
}

// The library's own destruction would move the array's million items into a
// vector of its own first (16 MiB); dismantle frees the value allocating
// nothing, and so does the library's, whose destroy is replaced for the
// service's value types (common/json_library_destroy).
TEST(JsonDismantle, FreesAValueWithoutTheLibrarysVector) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "needs the plain allocator";
#endif
  // Large blocks are mapped on their own: resident memory shows what is held.
  mallopt(M_MMAP_THRESHOLD, 128 * 1024);
  for (const bool dismantled : {false, true}) {
    SCOPED_TRACE(dismantled);
    Json value = params();
    reset_peak_memory();
    const long before = memory_kib("VmRSS");
    if (dismantled) {
      dismantle(value);
    } else {
      value = nullptr;
    }
    EXPECT_TRUE(value.is_null());
    EXPECT_LT(memory_kib("VmHWM") - before, 1024);
  }
  // Any value, whatever it holds, is left null.
  for (const char* text : {"1", "[]", "{}", R"({"a":[{"b":[]},{}],"c":"d"})", "[[[[]]],[1,[2]]]"}) {
    Json value = *parse_strict(text);
    dismantle(value);
    EXPECT_TRUE(value.is_null()) << text;
  }
}

// An owner holds one value at a time: moved from, it holds null; assigned
// over, it holds the new value alone; and a copy made into one is whole,
// however deep.
TEST(JsonOwned, HoldsOneValueAndCopiesWhole) {
  const Json deep =
      *parse_strict(R"({"a":[{"b":[1,"x",null]},{}],"c":"d","e":[[[{"f":1.5}]]],"g":99999999999999999999})");
  Owned one = copied(deep);
  EXPECT_EQ(*one, deep);
  Owned two = std::move(one);
  EXPECT_TRUE(one->is_null());
  EXPECT_EQ(*two, deep);
  two = Json::array({1, 2});
  EXPECT_EQ(*two, Json::array({1, 2}));
  two = std::move(one);
  EXPECT_TRUE(two->is_null());
}

}  // namespace
}  // namespace corvelin::json

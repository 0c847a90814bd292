// JSON values made and let go with each allocation failing in turn, once and
// for good: a container going away, or assigned over, needs no memory, and
// neither does a value whose own making failed. The library's destruction
// of a container reserves a vector as large as it inside a noexcept
// destructor, which would end the process.
#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "common/json_write.hpp"
#include "oom/oom_run.hpp"

namespace corvelin::json {
namespace {

using namespace corvelin::testing;

TEST(JsonValuesOom, ValuesGoWithoutMemory) {
  const auto nothing_to_check = [](std::size_t, AllocationFailure) {};
  const auto made_and_dropped = [] {
    // An initializer list of arrays: each item a temporary, let go as the
    // array is made. (One of pairs would leak the object under way: the
    // library's constructor frees nothing when an item cannot be added.)
    Json value = Json::array({Json::array({1, 2, "x"}), Json::array({"y", 3.5}), Json::object()});
    value[1].push_back(Json::array({true, nullptr}));
    value[2]["text"] = "z";
    value = Json::array({value, value});  // over a container
    return to_compact(value);
  };
  const auto exact = [] { return to_compact(exact_integer("123456789012345678901234567890")); };
  report_allocations("made and dropped", expect_usual_or_out_of_memory("made and dropped", made_and_dropped,
                                                                      nothing_to_check));
  report_allocations("exact integer", expect_usual_or_out_of_memory("exact integer", exact, nothing_to_check));
}

}  // namespace
}  // namespace corvelin::json

#pragma once
// A runtime of its own for a test, and a way to run one task on it to its end
// from the test's thread; a task that escapes with an exception fails the test.
#include <memory>
#include <type_traits>
#include <utility>

#include <gtest/gtest.h>

#include "common/runtime.hpp"

namespace corvelin::testing {

class TaskRunner {
 public:
  template <class T>
  T run(Task<T> task) {
    auto r = runtime_->block_on(std::move(task));
    EXPECT_TRUE(r.has_value());
    if constexpr (!std::is_void_v<T>) return std::move(*r);
  }

  rt::Runtime& runtime() { return *runtime_; }

 private:
  std::unique_ptr<rt::Runtime> runtime_ = std::move(rt::Runtime::build().value());
};

}  // namespace corvelin::testing

/*
 * Checks the two ways of driving a Task to its value. TaskRunner::run turns an exception into a
 * non-fatal test failure that quotes the message, and returns the value type's default. run_here
 * passes the exception on to its caller.
 */
#include "support/task_runner.hpp"

#include <stdexcept>

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

namespace corvelin::testing {
namespace {

Task<int> seven() { co_return 7; }

Task<int> fails() {
  throw std::runtime_error("boom");
  co_return 0;
}

// GoogleTest's failure checks take no local variables, hence the static.
int failed_value = -1;
void run_failing() {
  TaskRunner runner;
  failed_value = runner.run(fails());
}

TEST(TaskRunnerTest, GivesTheValueOrFailsTheTestWithTheReasonAndTheDefault) {
  TaskRunner runner;
  EXPECT_EQ(runner.run(seven()), 7);
  EXPECT_NONFATAL_FAILURE(run_failing(), "the task failed: task panicked with message \"boom\"");
  // Zero is int's default value, which run returned for the failed task instead of a result.
  EXPECT_EQ(failed_value, 0);
}

TEST(TaskRunnerTest, RunHereGivesTheValueAndThrowsWhatTheTaskThrew) {
  EXPECT_EQ(run_here(seven()), 7);
  EXPECT_THROW(run_here(fails()), std::runtime_error);
}

}  // namespace
}  // namespace corvelin::testing

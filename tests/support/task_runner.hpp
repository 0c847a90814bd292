#pragma once
// Running a task to its end from a test's thread: on a runtime of the test's
// own (TaskRunner, the workers and blocking pool the service has), or on a
// single-threaded context of its own (run_here). A task that fails fails the
// test.
#include <gtest/gtest.h>

#include <exception>
#include <memory>
#include <optional>
#include <stdexcept>
#include <type_traits>
#include <utility>

#include "common/asio.hpp"
#include "common/runtime.hpp"

namespace corvelin::testing {

class TaskRunner {
 public:
  // The task's value. A failed task fails the test and gives T's default, so
  // the test's own clean-up still runs; a T with no default is thrown past
  // the rest of the test instead (GoogleTest reports it).
  template <class T>
  T run(Task<T> task) {
    auto r = runtime().block_on(std::move(task));
    if constexpr (std::is_void_v<T>) {
      if (!r) ADD_FAILURE() << "the task failed: " << r.error().display();
    } else {
      if (r) return std::move(*r);
      ADD_FAILURE() << "the task failed: " << r.error().display();
      if constexpr (std::is_default_constructible_v<T>) {
        return T{};
      } else {
        throw std::runtime_error(r.error().display());
      }
    }
  }

  // Built on first use, so a test that runs nothing starts no thread.
  rt::Runtime& runtime() {
    if (!runtime_) {
      auto built = rt::Runtime::build();
      if (!built) throw std::runtime_error(built.error());
      runtime_ = std::move(*built);
    }
    return *runtime_;
  }
  asio::any_io_executor executor() { return runtime().executor(); }

  // Ends what is left running (Runtime::shutdown) before the test's other
  // members go; nothing when no task ever ran.
  void shutdown() {
    if (runtime_) runtime_->shutdown();
  }

 private:
  std::unique_ptr<rt::Runtime> runtime_;
};

// Runs `task` on a context of its own on the calling thread, with no worker
// and no blocking pool; what the task throws is thrown here.
template <class T>
T run_here(Task<T> task) {
  asio::io_context ctx;
  std::exception_ptr error;
  bool ended = false;
  std::optional<std::conditional_t<std::is_void_v<T>, bool, T>> out;
  if constexpr (std::is_void_v<T>) {
    asio::co_spawn(ctx, std::move(task), [&](std::exception_ptr e) { error = e, ended = true; });
  } else {
    asio::co_spawn(ctx, std::move(task), [&](std::exception_ptr e, T value) {
      error = e, ended = true;
      if (!e) out.emplace(std::move(value));
    });
  }
  ctx.run();
  if (error) std::rethrow_exception(error);
  if (!ended) throw std::runtime_error("the task waits for work that nothing is left to do");
  if constexpr (!std::is_void_v<T>) return std::move(*out);
}

}  // namespace corvelin::testing

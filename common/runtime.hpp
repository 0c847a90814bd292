#pragma once
// The process's asynchronous runtime: one worker thread per available CPU,
// each running an event loop of its own; connections dealt to the workers in
// turn; a pool for blocking work; tasks whose failure ends them alone
// (reported, or handed to whoever joins them); an orderly shutdown that drops
// unfinished tasks; and the process's abnormal-stop and exit paths.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <type_traits>
#include <variant>
#include <vector>

#include "common/asio.hpp"
#include "common/task_failure.hpp"

namespace corvelin::rt {

// CPUs this process may run on (its affinity mask); 1 when that is unknown.
std::size_t available_cpus();

// Threads of the blocking pool: enough for the few blocking calls the service
// makes at once (name resolution, file removal) without a thread per call.
// The pool is a context of its own run by threads we start, so that a thread
// that cannot be started is an error we can report, not a half-built pool.
inline constexpr std::size_t kBlockingThreads = 16;

namespace detail {

// How an exception that escaped a task reads to its joiner: an aborted
// operation means the task was cancelled, anything else a failure.
TaskFailure failure_of(std::exception_ptr error);
// One line on standard error for the exception that escaped a task:
// "task '<name>' panicked: <what>" (nothing for a cancellation). Allocates
// nothing, so a failure is reported with memory exhausted too.
void report_exception(std::string_view name, std::exception_ptr error) noexcept;

// What a spawned task and its joiners share. The task side calls finish() once
// (its completion handler ran) or abandon() (the task was dropped unrun).
class JoinCore : public std::enable_shared_from_this<JoinCore> {
 public:
  using Waiter = std::move_only_function<void(std::error_code)>;

  // `executor` is the task's own: its strand, or the single-threaded worker
  // it runs on.
  JoinCore(asio::any_io_executor executor, std::string name, bool report);
  virtual ~JoinCore() = default;

  void finish(std::exception_ptr error);
  void abandon();
  // Emits terminal cancellation into the task on its own executor.
  void cancel();
  bool finished() const;
  void wait_blocking() const;
  asio::cancellation_slot task_slot() { return signal_.slot(); }
  std::optional<TaskFailure> failure() const;

  // Completion signature void(std::error_code): clear once the task ended,
  // operation_aborted if the joiner is cancelled first.
  template <class Token>
  auto async_wait(Token&& token) {
    return asio::async_initiate<Token, void(std::error_code)>(
        [core = shared_from_this()](auto handler) { core->start_wait(std::move(handler)); }, token);
  }

 private:
  struct CancelWait {
    std::shared_ptr<JoinCore> core;
    std::uint64_t id;
    void operator()(asio::cancellation_type_t type) {
      constexpr auto any = asio::cancellation_type::terminal | asio::cancellation_type::partial |
                           asio::cancellation_type::total;
      if ((type & any) != asio::cancellation_type::none) core->cancel_wait(id);
    }
  };

  template <class Handler>
  void start_wait(Handler handler) {
    auto work = asio::prefer(asio::get_associated_executor(handler), asio::execution::outstanding_work.tracked);
    auto slot = asio::get_associated_cancellation_slot(handler);
    Waiter waiter = [handler = std::move(handler), work = std::move(work)](std::error_code ec) mutable {
      auto ex = std::move(work);
      asio::post(ex, [handler = std::move(handler), ec]() mutable {
        auto own_slot = asio::get_associated_cancellation_slot(handler);
        if (own_slot.is_connected()) own_slot.clear();
        std::move(handler)(ec);
      });
    };
    const std::uint64_t id = next_wait_id();
    // Installed before parking: once parked, the waiter may complete on any thread.
    if (slot.is_connected()) slot.template emplace<CancelWait>(shared_from_this(), id);
    park(std::move(waiter), id);
  }

  std::uint64_t next_wait_id();
  void park(Waiter waiter, std::uint64_t id);
  void cancel_wait(std::uint64_t id);
  void end(std::optional<TaskFailure> failure);

  const std::string name_;
  const bool report_;
  asio::cancellation_signal signal_;  // emitted only on the task's executor
  mutable std::mutex mutex_;
  mutable std::condition_variable ended_;
  // Guarded by mutex_.
  bool finished_ = false;
  std::optional<TaskFailure> failure_;
  std::optional<asio::any_io_executor> executor_;  // dropped when the task ends
  Waiter waiter_;
  std::uint64_t waiter_id_ = 0;
  std::uint64_t last_wait_id_ = 0;
};

template <class T>
using Stored = std::conditional_t<std::is_void_v<T>, std::monostate, T>;

template <class T>
class JoinState final : public JoinCore {
 public:
  using JoinCore::JoinCore;
  using Outcome = std::expected<T, TaskFailure>;

  // Written on the task's executor before finish(); read after the task ended.
  std::optional<Stored<T>> value;

  Outcome outcome() {
    if (auto failure = this->failure()) return std::unexpected(std::move(*failure));
    if constexpr (std::is_void_v<T>) {
      return {};
    } else if constexpr (std::is_copy_constructible_v<T>) {
      return *value;
    } else {
      return std::move(*value);
    }
  }
};

// The co_spawn completion handler of a joinable task. Destroyed without being
// run means the task's frames were dropped (its context went away).
struct JoinCompletion {
  std::shared_ptr<JoinCore> core;

  explicit JoinCompletion(std::shared_ptr<JoinCore> c) : core(std::move(c)) {}
  JoinCompletion(JoinCompletion&&) noexcept = default;
  JoinCompletion& operator=(JoinCompletion&&) = delete;
  ~JoinCompletion() {
    if (core) core->abandon();
  }
  void operator()(std::exception_ptr error) {
    auto c = std::move(core);
    c->finish(error);
  }
};

template <class T>
Task<void> run_into(Task<T> body, std::shared_ptr<JoinState<T>> state) {
  if constexpr (std::is_void_v<T>) {
    co_await std::move(body);
    state->value.emplace();
  } else {
    state->value.emplace(co_await std::move(body));
  }
}

// The executor a task started on `ex` runs on: `ex` itself on a runtime's
// worker, whose one thread already runs its handlers one at a time; a strand
// of `ex` anywhere else, so that a task never runs on two threads at once.
asio::any_io_executor task_executor(const asio::any_io_executor& ex);

template <class T>
std::shared_ptr<JoinState<T>> launch(const asio::any_io_executor& ex, Task<T> body, std::string name, bool report) {
  asio::any_io_executor own = task_executor(ex);
  auto state = std::make_shared<JoinState<T>>(own, std::move(name), report);
  asio::co_spawn(own, run_into<T>(std::move(body), state),
                 asio::bind_cancellation_slot(state->task_slot(), JoinCompletion(state)));
  return state;
}

template <class T>
Task<std::expected<T, TaskFailure>> join_state(std::shared_ptr<JoinState<T>> state) {
  co_await state->async_wait(asio::use_awaitable);
  co_return state->outcome();
}

// How long a blocking call's thread waits before it tries again to hand
// its result back, when memory was short for the hand-over.
inline constexpr std::chrono::milliseconds kHandBackRetry{10};

// A blocking call's outcome and the awaiting coroutine's handler, made on the
// caller's side before the call runs.
template <class Handler, class Work, class Value>
struct BlockingCall {
  Handler handler;
  Work work;  // keeps the caller's context running until the handler has run
  std::exception_ptr error;
  std::optional<Value> value;
};

// Hands a blocking call's outcome back to its caller's executor. The
// hand-over allocates on the pool's thread, whose allocator cache is empty;
// when memory is short it is tried again until it goes through, or until
// the pool stops (the result would be dropped then anyway). Were the post
// to fail with the handler inside, the handler would go unrun, and its
// destruction, which posts the coroutine's unwinding, would fail too, inside
// a destructor: the end of the process. The posted function holds only a
// reference to the call, which stays here until the post has gone through.
template <class PoolExecutor, class Call>
void hand_back(const PoolExecutor& pool, const std::shared_ptr<Call>& call) {
  for (;;) {
    try {
      asio::post(call->work, [call]() { std::move(call->handler)(call->error, std::move(call->value)); });
      return;
    } catch (const std::bad_alloc&) {
      if constexpr (requires { pool.context().stopped(); }) {
        if (pool.context().stopped()) return;
      }
      std::this_thread::sleep_for(kHandBackRetry);
    }
  }
}

// Runs f on `pool` and resumes the awaiting coroutine on its own executor; an
// exception from f is rethrown there.
template <class PoolExecutor, class F>
Task<std::invoke_result_t<F>> run_blocking(PoolExecutor pool, F f) {
  using R = std::invoke_result_t<F>;
  using Signature = void(std::exception_ptr, std::optional<Stored<R>>);
  auto initiate = [pool](auto handler, F fn) {
    auto work = asio::prefer(asio::get_associated_executor(handler), asio::execution::outstanding_work.tracked);
    using Call = BlockingCall<decltype(handler), decltype(work), Stored<R>>;
    auto call = std::make_shared<Call>(Call{std::move(handler), std::move(work), nullptr, std::nullopt});
    asio::post(pool, [pool, call = std::move(call), fn = std::move(fn)]() mutable {
      try {
        if constexpr (std::is_void_v<R>) {
          fn();
          call->value.emplace();
        } else {
          call->value.emplace(fn());
        }
      } catch (...) {
        call->error = std::current_exception();
      }
      hand_back(pool, call);
    });
  };
  [[maybe_unused]] auto value = co_await asio::async_initiate<const asio::use_awaitable_t<>&, Signature>(
      std::move(initiate), asio::use_awaitable, std::move(f));
  if constexpr (!std::is_void_v<R>) co_return std::move(*value);
}

// The worker contexts of one runtime, and the turn of the next connection.
struct Workers {
  std::vector<asio::io_context::executor_type> executors;
  std::atomic<std::size_t> next{0};  // a ticket; only its atomicity guards it
};

// Marks a context as one of a runtime's single-threaded workers and lets
// code running there find the others.
class WorkerHook : public asio::execution_context::service {
 public:
  inline static asio::execution_context::id id;
  explicit WorkerHook(asio::execution_context& ctx) : asio::execution_context::service(ctx) {}
  // Set once, before any task runs on the context.
  void set_workers(std::shared_ptr<Workers> workers) { workers_ = std::move(workers); }
  Workers* workers() const { return workers_.get(); }

 private:
  void shutdown() override {}
  std::shared_ptr<Workers> workers_;
};

// The runtime's workers when `ex` is one of them (a strand of one included).
Workers* workers_of(const asio::any_io_executor& ex);

// Lets code running on a runtime's context find its blocking pool.
class BlockingPoolHook : public asio::execution_context::service {
 public:
  inline static asio::execution_context::id id;
  explicit BlockingPoolHook(asio::execution_context& ctx) : asio::execution_context::service(ctx) {}
  // Set once, before any task runs on the context.
  void set_pool(asio::io_context::executor_type pool) { pool_ = pool; }
  const std::optional<asio::io_context::executor_type>& pool() const { return pool_; }

 private:
  void shutdown() override {}
  std::optional<asio::io_context::executor_type> pool_;
};

}  // namespace detail

// Runs the task on `ex` (on its own strand of `ex` unless `ex` is a runtime's
// single-threaded worker), detached. An exception escaping it ends that task
// alone and is reported on standard error; the task being cancelled (an
// aborted operation escaping) is not reported.
void spawn(const asio::any_io_executor& ex, Task<void> task, std::string name);

// The handle of a task started by spawn_joinable. Dropping it leaves the task
// running; join() at most once for a move-only result.
template <class T>
class JoinHandle {
 public:
  explicit JoinHandle(std::shared_ptr<detail::JoinState<T>> state) : state_(std::move(state)) {}

  // Waits for the task's end: its value, TaskFailure::panicked for an escaping
  // exception, TaskFailure::cancelled when it was cancelled or dropped.
  Task<std::expected<T, TaskFailure>> join() { return detail::join_state<T>(state_); }
  // Aborts the task's pending operation; the task ends unless it catches that.
  void cancel() { state_->cancel(); }
  bool is_finished() const { return state_->finished(); }

 private:
  std::shared_ptr<detail::JoinState<T>> state_;
};

// Like spawn, and the task's end can be awaited through the handle.
template <class T>
JoinHandle<T> spawn_joinable(const asio::any_io_executor& ex, Task<T> task, std::string name) {
  return JoinHandle<T>(detail::launch<T>(ex, std::move(task), std::move(name), true));
}

// Runs f on the blocking pool of the runtime the caller runs on (the system
// thread pool outside a runtime) and resumes on the caller's executor.
template <class F>
Task<std::invoke_result_t<F>> spawn_blocking(F f) {
  auto ex = co_await asio::this_coro::executor;
  auto& ctx = asio::query(ex, asio::execution::context);
  if (asio::has_service<detail::BlockingPoolHook>(ctx)) {
    if (auto pool = asio::use_service<detail::BlockingPoolHook>(ctx).pool()) {
      co_return co_await detail::run_blocking(*pool, std::move(f));
    }
  }
  co_return co_await detail::run_blocking(asio::system_executor(), std::move(f));
}

// Whether `ex` runs on a runtime's worker, whose single thread runs every
// handler of its context one at a time.
bool on_worker(const asio::any_io_executor& ex);

// Where a new connection accepted on `ex` is to live: the runtime's next
// worker in turn when `ex` is a worker, else `ex` itself. The connection's
// socket, timers and task all belong to that one executor.
asio::any_io_executor next_worker(const asio::any_io_executor& ex);

namespace detail {
class WorkerContext;
}

class Runtime {
 public:
  // One worker (a thread with an event loop of its own) per available CPU and
  // kBlockingThreads blocking threads, every worker set up (its log batch)
  // before this returns; the error text when a thread cannot be started or
  // a worker cannot set itself up.
  static std::expected<std::unique_ptr<Runtime>, std::string> build();
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // The first worker's executor, where block_on runs its body and long-lived
  // tasks may live; valid until shutdown().
  asio::any_io_executor executor();
  std::size_t worker_count() const { return worker_count_; }

  // Runs body on the workers and blocks the calling thread (never a worker)
  // until it ends; an escaping exception comes back as TaskFailure::panicked.
  template <class T>
  std::expected<T, TaskFailure> block_on(Task<T> body) {
    auto state = detail::launch<T>(executor(), std::move(body), "main", false);
    state->wait_blocking();
    return state->outcome();
  }

  template <class F>
  Task<std::invoke_result_t<F>> spawn_blocking(F f) {
    return detail::run_blocking(blocking_->get_executor(), std::move(f));
  }

  // Stops every worker, drops every unfinished task without resuming it (what
  // its frames hold is released), and joins every thread. Idempotent; never
  // call it from a worker.
  void shutdown();

 private:
  explicit Runtime(std::size_t workers);
  void start();

  const std::size_t worker_count_;
  std::vector<std::unique_ptr<detail::WorkerContext>> contexts_;  // the tasks, one per worker
  std::unique_ptr<asio::io_context> blocking_;                    // the blocking pool
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> context_work_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> blocking_work_;
  std::vector<std::thread> workers_;
  std::vector<std::thread> blocking_threads_;
};

// The longest report of an abnormal stop, newline included: a longer message
// is cut and marked " [truncated]". One pipe buffer, so the line is written
// whole by one write.
inline constexpr std::size_t kAbnormalStopLineMax = 4096;

// "thread 'main' panicked: <message>" on standard error, then exit status 101
// at once: no static destructors race the worker threads. Allocates nothing,
// so it works with memory exhausted; the first thread to stop reports, and a
// second one (or the same one again) does not write a second report.
[[noreturn]] void abnormal_stop(std::string_view message);
// The abnormal stop for a runtime that could not be built.
[[noreturn]] void runtime_build_failed(std::string_view error);
// Flushes standard output and error and exits with `status` at once.
[[noreturn]] void exit_now(int status);
// Makes std::terminate an abnormal stop (status 101, reporting the message of
// the exception being handled), without allocating.
void install_terminate_handler();

// The context's own executor under any strands: sockets and long-lived
// tasks must not be tied to the strand of the task that made them. (asio's
// target<T>() hands out its pointer whatever the type; the type is checked
// first.)
asio::any_io_executor unstranded(const asio::any_io_executor& ex);

namespace detail {
// ERROR `<what> failed: <failure>; going on`, under `target`.
void log_piece_failure(std::string_view target, std::string_view what, const TaskFailure& failure);
}  // namespace detail

// One piece of a long-lived task's work (a pass, a sweep): its value, or
// none when it failed (an allocation failure or any other exception), after
// an ERROR line under `target` naming `what` and the failure, so that the
// task goes on with the next piece instead of ending. Cancellation is not a
// failure: it ends the task as usual.
template <class T>
Task<std::optional<T>> survive(std::string_view target, std::string_view what, Task<T> piece) {
  std::optional<TaskFailure> failure;
  try {
    co_return co_await std::move(piece);
  } catch (...) {
    failure = detail::failure_of(std::current_exception());
    if (failure->kind == TaskFailure::Kind::Cancelled) throw;
  }
  detail::log_piece_failure(target, what, *failure);
  co_return std::nullopt;
}

}  // namespace corvelin::rt

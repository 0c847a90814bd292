#include "common/runtime.hpp"

#include <sched.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>

#include <fmt/format.h>

#include "common/log.hpp"
#include "common/stdout.hpp"

namespace corvelin::rt {

namespace {

// A handler outside any task (a bare posted function) that throws must not
// take its worker thread down with it.
void run_worker(asio::io_context& context) {
  for (;;) {
    try {
      context.run();
      return;
    } catch (...) {
      detail::report_exception("runtime worker", std::current_exception());
    }
  }
}

// How the workers of a runtime being built report that they are set up:
// the build waits for every one, so that what a worker holds of its own is
// in place before the first connection, and a worker that could not set
// itself up (memory short) fails the build instead of ending the process
// from its thread later.
class WorkersSetUp {
 public:
  void ready() { settle(std::nullopt); }
  void failed(std::string why) { settle(std::move(why)); }

  // Waits for `workers` reports: the first failure, if any.
  std::optional<std::string> wait(std::size_t workers) {
    std::unique_lock lock(mutex_);
    settled_cv_.wait(lock, [&] { return settled_ == workers; });
    return failure_;
  }

 private:
  void settle(std::optional<std::string> failure) {
    {
      std::lock_guard lock(mutex_);
      ++settled_;
      if (failure && !failure_) failure_ = std::move(failure);
    }
    settled_cv_.notify_all();
  }

  std::mutex mutex_;
  std::condition_variable settled_cv_;
  std::size_t settled_ = 0;             // guarded by mutex_
  std::optional<std::string> failure_;  // guarded by mutex_
};

// A worker writes the log lines of one turn of its event loop together. The
// first line of a batch posts the flush to the worker's own context: it
// queues behind the handlers that are ready, and a loop with a handler queued
// only polls for more, so the flush runs before the loop waits again. Lines
// still held when the loop stops (the flush dropped unrun) are written as
// the worker ends.
void run_event_loop(asio::io_context& context, const std::shared_ptr<WorkersSetUp>& set_up) {
  std::optional<log::TurnLines> lines;
  try {
    lines.emplace([&context] { asio::post(context, [] { log::flush_this_thread(); }); });
  } catch (const std::exception& e) {
    set_up->failed(fmt::format("a worker could not set itself up: {}", e.what()));
    return;
  }
  set_up->ready();
  run_worker(context);
}

// The abnormal stop runs when memory may have run out (std::bad_alloc
// escaping to std::terminate): it builds its line in a fixed buffer and
// writes it with one write(2). Anything that allocates here could throw again
// and re-enter std::terminate until the stack overflows, turning status 101
// into a crash.
constexpr std::string_view kPanicPrefix = "thread 'main' panicked: ";
constexpr std::string_view kTruncated = " [truncated]";

// Who is stopping: the first thread to get here reports and exits. Guarded
// by its own atomicity; t_stopping tells a re-entry on that same thread.
std::atomic<bool> g_stopping{false};
thread_local bool t_stopping = false;

// Returns once, to the first caller. A re-entry from the stopping thread
// (its report failed inside itself) exits at once; another thread stopping
// at the same time waits for the first to end the process.
void claim_stop() noexcept {
  if (!g_stopping.exchange(true)) {
    t_stopping = true;
    return;
  }
  if (t_stopping) std::_Exit(101);
  for (;;) ::pause();
}

// Appends `text` to buf[at, end), cut back to a whole UTF-8 character when it
// does not fit; false when cut.
bool append_bounded(char* buf, std::size_t& at, std::size_t end, std::string_view text) noexcept {
  std::size_t n = std::min(text.size(), end - at);
  const bool whole = n == text.size();
  while (!whole && n > 0 && (static_cast<unsigned char>(text[n]) & 0xC0) == 0x80) --n;
  std::copy_n(text.data(), n, buf + at);
  at += n;
  return whole;
}

[[noreturn]] void stop_with(std::string_view first, std::string_view second) noexcept {
  corvelin::write_held_stdout_at_stop();
  std::fflush(stdout);
  char line[kAbnormalStopLineMax];
  const std::size_t room = sizeof line - kTruncated.size() - 1;  // always room for the mark and newline
  std::size_t at = 0;
  append_bounded(line, at, room, kPanicPrefix);
  if (!append_bounded(line, at, room, first) || !append_bounded(line, at, room, second)) {
    append_bounded(line, at, sizeof line, kTruncated);
  }
  line[at++] = '\n';
  corvelin::write_stderr(std::string_view(line, at));
  std::_Exit(101);
}

// "task '<name>' panicked[: <what>]" on standard error, from a fixed
// buffer; a long message is cut and marked like the abnormal stop's.
void write_failure_report(std::string_view name, std::optional<std::string_view> what) noexcept {
  char line[kAbnormalStopLineMax];
  const std::size_t room = sizeof line - kTruncated.size() - 1;
  std::size_t at = 0;
  bool whole = append_bounded(line, at, room, "task '") && append_bounded(line, at, room, name) &&
               append_bounded(line, at, room, "' panicked");
  if (whole && what) whole = append_bounded(line, at, room, ": ") && append_bounded(line, at, room, *what);
  if (!whole) append_bounded(line, at, sizeof line, kTruncated);
  line[at++] = '\n';
  corvelin::write_stderr(std::string_view(line, at));
}

[[noreturn]] void on_terminate() noexcept {
  claim_stop();
  if (!std::current_exception()) stop_with("terminate called without an active exception", {});
  // Rethrowing the exception being handled allocates nothing, unlike
  // std::rethrow_exception.
  try {
    throw;
  } catch (const std::exception& e) {
    stop_with(e.what(), {});
  } catch (...) {
    stop_with("unknown exception", {});
  }
}

}  // namespace

std::size_t available_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    const int count = CPU_COUNT(&set);
    if (count > 0) return static_cast<std::size_t>(count);
  }
  const unsigned hinted = std::thread::hardware_concurrency();
  return hinted > 0 ? hinted : 1;
}

namespace detail {

TaskFailure failure_of(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::system_error& e) {
    if (e.code() == asio::error::operation_aborted) return TaskFailure::cancelled();
    return TaskFailure::panicked(std::string(e.what()));
  } catch (const std::exception& e) {
    return TaskFailure::panicked(std::string(e.what()));
  } catch (...) {
    return TaskFailure::panicked(std::nullopt);
  }
}

void log_piece_failure(std::string_view target, std::string_view what, const TaskFailure& failure) {
  LOG_ERROR(target, "{} failed: {}; going on", what, failure.message.value_or("unknown exception"));
}

// The report is built in a fixed buffer, like the abnormal stop's: a task
// that failed because memory ran out must still be reported, and a report
// that threw again would leave its worker's loop.
void report_exception(std::string_view name, std::exception_ptr error) noexcept {
  // Rethrowing takes no memory of the heap's: the C++ runtime keeps a pool
  // for exceptions in flight.
  try {
    std::rethrow_exception(error);
  } catch (const std::system_error& e) {
    if (e.code() != asio::error::operation_aborted) write_failure_report(name, e.what());
  } catch (const std::exception& e) {
    write_failure_report(name, e.what());
  } catch (...) {
    write_failure_report(name, std::nullopt);
  }
}

JoinCore::JoinCore(asio::any_io_executor executor, std::string name, bool report)
    : name_(std::move(name)), report_(report), executor_(std::move(executor)) {}

void JoinCore::finish(std::exception_ptr error) {
  std::optional<TaskFailure> failure;
  if (error) {
    if (report_) report_exception(name_, error);
    try {
      failure = failure_of(error);
    } catch (const std::bad_alloc&) {
      // No memory for the message: the joiner still learns that it failed.
      failure = TaskFailure::panicked(std::nullopt);
    }
  }
  end(std::move(failure));
}

void JoinCore::abandon() { end(TaskFailure::cancelled()); }

void JoinCore::end(std::optional<TaskFailure> failure) {
  Waiter waiter;
  std::optional<asio::any_io_executor> executor;  // released after the mutex
  {
    std::lock_guard lock(mutex_);
    if (finished_) return;
    finished_ = true;
    failure_ = std::move(failure);
    waiter = std::move(waiter_);
    waiter_ = nullptr;
    executor.swap(executor_);
  }
  ended_.notify_all();
  if (waiter) waiter({});
}

void JoinCore::cancel() {
  std::optional<asio::any_io_executor> executor;
  {
    std::lock_guard lock(mutex_);
    if (finished_) return;
    executor = executor_;
  }
  // The signal belongs to the task: emitting on its executor keeps the
  // emission in step with the task installing and clearing its operations'
  // handlers.
  asio::dispatch(*executor, [self = shared_from_this()] { self->signal_.emit(asio::cancellation_type::terminal); });
}

bool JoinCore::finished() const {
  std::lock_guard lock(mutex_);
  return finished_;
}

void JoinCore::wait_blocking() const {
  std::unique_lock lock(mutex_);
  ended_.wait(lock, [this] { return finished_; });
}

std::optional<TaskFailure> JoinCore::failure() const {
  std::lock_guard lock(mutex_);
  return failure_;
}

Workers* workers_of(const asio::any_io_executor& ex) {
  auto& ctx = asio::query(ex, asio::execution::context);
  if (!asio::has_service<WorkerHook>(ctx)) return nullptr;
  return asio::use_service<WorkerHook>(ctx).workers();
}

asio::any_io_executor task_executor(const asio::any_io_executor& ex) {
  if (workers_of(ex) != nullptr) return ex;
  return asio::make_strand(ex);
}

// A worker's event loop. asio's io_context destroys the handlers still
// queued (the frames of unfinished tasks) when it shuts down; shutdown is
// exposed so the runtime can drop every worker's tasks before any worker's
// context is freed, since a dropped task may hand its joiner's resumption to
// another worker.
class WorkerContext : public asio::io_context {
 public:
  // One thread runs it: asio then skips the wakeups of other threads.
  WorkerContext() : asio::io_context(1) {}
  using asio::execution_context::shutdown;
};

std::uint64_t JoinCore::next_wait_id() {
  std::lock_guard lock(mutex_);
  return ++last_wait_id_;
}

void JoinCore::park(Waiter waiter, std::uint64_t id) {
  {
    std::lock_guard lock(mutex_);
    if (!finished_) {
      waiter_ = std::move(waiter);
      waiter_id_ = id;
      return;
    }
  }
  waiter({});
}

void JoinCore::cancel_wait(std::uint64_t id) {
  Waiter waiter;
  {
    std::lock_guard lock(mutex_);
    if (!waiter_ || waiter_id_ != id) return;
    waiter = std::move(waiter_);
    waiter_ = nullptr;
  }
  waiter(asio::error::operation_aborted);
}

}  // namespace detail

namespace {

struct ReportCompletion {
  std::string name;
  void operator()(std::exception_ptr error) const {
    if (error) detail::report_exception(name, error);
  }
};

}  // namespace

void spawn(const asio::any_io_executor& ex, Task<void> task, std::string name) {
  asio::co_spawn(detail::task_executor(ex), std::move(task), ReportCompletion{std::move(name)});
}

bool on_worker(const asio::any_io_executor& ex) { return detail::workers_of(ex) != nullptr; }

asio::any_io_executor next_worker(const asio::any_io_executor& ex) {
  auto* workers = detail::workers_of(ex);
  if (workers == nullptr) return ex;
  const std::size_t turn = workers->next.fetch_add(1, std::memory_order_relaxed);
  return workers->executors[turn % workers->executors.size()];
}

Runtime::Runtime(std::size_t workers) : worker_count_(workers), blocking_(std::make_unique<asio::io_context>()) {
  for (std::size_t i = 0; i < workers; ++i) contexts_.push_back(std::make_unique<detail::WorkerContext>());
}

Runtime::~Runtime() { shutdown(); }

std::expected<std::unique_ptr<Runtime>, std::string> Runtime::build() {
  std::unique_ptr<Runtime> runtime(new Runtime(available_cpus()));
  try {
    runtime->start();
  } catch (const std::exception& e) {
    runtime->shutdown();
    return std::unexpected(std::string(e.what()));
  }
  return runtime;
}

void Runtime::start() {
  auto workers = std::make_shared<detail::Workers>();
  for (auto& context : contexts_) workers->executors.push_back(context->get_executor());
  for (auto& context : contexts_) {
    asio::use_service<detail::BlockingPoolHook>(*context).set_pool(blocking_->get_executor());
    asio::use_service<detail::WorkerHook>(*context).set_workers(workers);
    context_work_.emplace_back(context->get_executor());
    // Makes the worker's event loop (its epoll, wakeup and timer descriptors)
    // now: a failure shows at start-up, and a worker's first connection later
    // opens no descriptor but its own.
    asio::steady_timer make_reactor(*context);
  }
  blocking_work_.emplace(blocking_->get_executor());
  for (std::size_t i = 0; i < kBlockingThreads; ++i) {
    blocking_threads_.emplace_back([pool = blocking_.get()] { run_worker(*pool); });
  }
  auto set_up = std::make_shared<WorkersSetUp>();
  for (auto& context : contexts_) {
    workers_.emplace_back([context = context.get(), set_up] { run_event_loop(*context, set_up); });
  }
  if (auto failure = set_up->wait(workers_.size())) throw std::runtime_error(*failure);
}

asio::any_io_executor Runtime::executor() { return contexts_.front()->get_executor(); }

void Runtime::shutdown() {
  if (contexts_.empty()) return;
  for (auto& context : contexts_) context->stop();
  for (auto& worker : workers_) worker.join();
  workers_.clear();
  // Blocking calls already running finish; their results are posted to the
  // stopped worker contexts and dropped with them. Calls not yet started are
  // dropped.
  blocking_->stop();
  for (auto& thread : blocking_threads_) thread.join();
  blocking_threads_.clear();
  blocking_work_.reset();
  blocking_.reset();
  // Shutting a worker's context down destroys the frames of its unfinished
  // tasks. A dropped task completes its joiners by posting to their own
  // workers, so one pass may queue work on a worker already passed: each
  // pass drops one more link of such chains, and every context stays alive
  // until the last pass. Joins nest only a few deep across workers; the
  // passes cover one link per worker and one more.
  context_work_.clear();
  for (std::size_t pass = 0; pass <= contexts_.size(); ++pass) {
    for (auto& context : contexts_) context->shutdown();
  }
  contexts_.clear();
}

void abnormal_stop(std::string_view message) {
  claim_stop();
  stop_with(message, {});
}

void runtime_build_failed(std::string_view error) {
  claim_stop();
  stop_with("Failed building the Runtime: ", error);
}

void exit_now(int status) {
  log::flush_this_thread();
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(status);
}

void install_terminate_handler() { std::set_terminate(&on_terminate); }

asio::any_io_executor unstranded(const asio::any_io_executor& ex) {
  using AnyStrand = asio::strand<asio::any_io_executor>;
  using ContextStrand = asio::strand<asio::io_context::executor_type>;
  if (ex.target_type() == typeid(AnyStrand)) return unstranded(ex.target<AnyStrand>()->get_inner_executor());
  if (ex.target_type() == typeid(ContextStrand)) return ex.target<ContextStrand>()->get_inner_executor();
  return ex;
}

}  // namespace corvelin::rt

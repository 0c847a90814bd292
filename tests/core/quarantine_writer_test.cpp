#include "core/defense/quarantine_writer.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/runtime.hpp"
#include "core/defense/defense_engine.hpp"
#include "support/defense_engine_access.hpp"
#include "support/eventually.hpp"
#include "support/failing_allocator.hpp"
#include "support/log_capture.hpp"
#include "support/quarantine_seed.hpp"
#include "support/task_runner.hpp"
#include "support/temp_dir.hpp"

namespace corvelin::core {
namespace {

namespace fs = std::filesystem;
using corvelin::testing::defense_config;
using ::testing::ElementsAre;
using ::testing::SizeIs;
using corvelin::testing::eventually;
using corvelin::testing::LogCapture;
using corvelin::testing::read_file;
using corvelin::testing::TaskRunner;
using corvelin::testing::TempDir;

using Answer = std::expected<void, CoreError>;
const std::string kUnusableAnswer = "defense error: quarantine map unusable: poisoned lock: another task failed inside";

// The file's writes, held at the gate while it is closed: how many began, and
// the most that ran at once.
class GatedWrite {
 public:
  QuarantineWriter::FileWrite function() {
    return [this](const fs::path& path, std::string_view text) {
      {
        std::unique_lock lock(mutex_);
        ++entered_;
        ++inside_;
        most_inside_ = std::max(most_inside_, inside_);
        changed_.notify_all();
        changed_.wait(lock, [this] { return open_; });
      }
      auto written = replace_file_atomically(path, text);
      std::lock_guard lock(mutex_);
      --inside_;
      return written;
    };
  }
  void close() { set_open(false); }
  void open() { set_open(true); }
  int entered() const {
    std::lock_guard lock(mutex_);
    return entered_;
  }
  int most_inside() const {
    std::lock_guard lock(mutex_);
    return most_inside_;
  }

 private:
  void set_open(bool open) {
    std::lock_guard lock(mutex_);
    open_ = open;
    changed_.notify_all();
  }
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  bool open_ = true;     // guarded by mutex_
  int entered_ = 0;      // guarded by mutex_
  int inside_ = 0;       // guarded by mutex_
  int most_inside_ = 0;  // guarded by mutex_
};

std::string answer_text(const std::expected<Answer, TaskFailure>& joined) {
  if (!joined) return "the task failed";
  return *joined ? std::string("persisted") : joined->error().display();
}

std::vector<std::string> sources_on_disk(const fs::path& file) {
  std::vector<std::string> out;
  const auto parsed = quarantine_map_from_text(read_file(file));
  if (!parsed) return {"not a quarantine file"};
  for (const auto& [source, record] : *parsed) out.push_back(source);
  std::sort(out.begin(), out.end());
  return out;
}

// Waiters arriving while a write runs share the next one: however many wait,
// and however many ask for a record that did not change, the writer makes one
// write at a time, and no more than one after the one under way.
TEST(QuarantineWriterGroupCommit, AFloodOfWaitersCostsOneWriteAtATime) {
  TempDir dir;
  GatedWrite gate;
  gate.close();
  DefenseEngine engine(defense_config(dir.path()), gate.function());
  TaskRunner runner;
  const auto first = engine.apply_quarantine("first", "r", "t").value();
  std::vector<rt::JoinHandle<Answer>> waiting;
  waiting.push_back(rt::spawn_joinable(runner.executor(), engine.durable(first), "first"));
  ASSERT_TRUE(eventually([&] { return gate.entered() == 1; }));
  for (int i = 0; i < 200; ++i) {
    const auto changed = engine.apply_quarantine(fmt::format("10.0.{}.{}", i / 256, i % 256), "r", "t").value();
    waiting.push_back(rt::spawn_joinable(runner.executor(), engine.durable(changed), "change"));
    // The same record again: nothing to write, an answer with its write.
    const auto same = engine.apply_quarantine("first", "r", "t").value();
    EXPECT_EQ(same, first);
    waiting.push_back(rt::spawn_joinable(runner.executor(), engine.durable(same), "same"));
  }
  gate.open();
  for (auto& waiter : waiting) EXPECT_EQ(answer_text(runner.run(waiter.join())), "persisted");
  EXPECT_EQ(gate.entered(), 2);
  EXPECT_EQ(gate.most_inside(), 1);
  EXPECT_EQ(engine.file_writes(), 2u);
  EXPECT_THAT(sources_on_disk(dir.path() / "quarantine.json"), SizeIs(201));
  runner.shutdown();
}

// The same reason and threat id again change nothing on disk: no write, no
// new generation, the record's start time kept; the caller is still answered
// by the write that last held the record, a failure included.
TEST(QuarantineWriterGroupCommit, ARecordThatChangedNothingIsAnsweredByItsLastWrite) {
  TempDir dir;
  const auto file = dir.path() / "quarantine.json";
  std::atomic<bool> failing{false};
  DefenseEngine engine(defense_config(dir.path()), [&failing](const fs::path& path, std::string_view text) {
    if (failing) return std::expected<void, IoError>(std::unexpected(IoError::from_errno(EIO)));
    return replace_file_atomically(path, text);
  });
  TaskRunner runner;
  auto answer = [&](DefenseEngine::Generation generation) {
    const auto r = runner.run(engine.durable(generation));
    return r ? std::string("persisted") : r.error().display();
  };
  const auto first = engine.apply_quarantine("a", "r", "t").value();
  EXPECT_EQ(answer(first), "persisted");
  const auto started = engine.quarantine_snapshot().at("a").started_at;
  for (int i = 0; i < 100; ++i) EXPECT_EQ(engine.apply_quarantine("a", "r", "t").value(), first);
  EXPECT_EQ(answer(first), "persisted");
  Threat threat;
  threat.id = "t";
  threat.description = "r";
  threat.source = "a";
  threat.severity = ThreatSeverity::Critical;
  threat.confidence = 0.95;
  EXPECT_EQ(engine.apply_response(threat).generation, first);  // a response the same
  EXPECT_EQ(engine.file_writes(), 1u);
  EXPECT_EQ(engine.quarantine_snapshot().at("a").started_at, started);

  failing = true;
  const auto lost = engine.apply_quarantine("b", "r", "t").value();
  const std::string not_persisted = fmt::format(
      "defense error: the change is in effect but was not persisted to {}: Input/output error (os error 5)",
      file.string());
  EXPECT_EQ(answer(lost), not_persisted);
  EXPECT_EQ(engine.apply_quarantine("b", "r", "t").value(), lost);
  EXPECT_EQ(answer(lost), not_persisted);  // no write is tried for it
  failing = false;
  EXPECT_EQ(answer(engine.apply_quarantine("c", "r", "t").value()), "persisted");
  EXPECT_EQ(answer(engine.apply_quarantine("b", "r", "t").value()), "persisted");
  EXPECT_EQ(engine.file_writes(), 2u);
  runner.shutdown();
}

// A caller that stops waiting (its task cancelled, its frame gone) leaves
// the waiters; the writer answers the others and never touches it.
TEST(QuarantineWriterGroupCommit, ACallerThatStopsWaitingIsLeftAlone) {
  TempDir dir;
  GatedWrite gate;
  gate.close();
  DefenseEngine engine(defense_config(dir.path()), gate.function());
  TaskRunner runner;
  const auto generation = engine.apply_quarantine("a", "r", "t").value();
  auto staying = rt::spawn_joinable(runner.executor(), engine.durable(generation), "staying");
  const bool timed_out = runner.run([&]() -> Task<bool> {
    asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::milliseconds(20));
    auto outcome = co_await (engine.durable(generation) || timer.async_wait(use_tuple));
    co_return outcome.index() == 1;
  }());
  EXPECT_TRUE(timed_out);
  gate.open();
  EXPECT_EQ(answer_text(runner.run(staying.join())), "persisted");
  runner.run(engine.drain());
  EXPECT_EQ(sources_on_disk(dir.path() / "quarantine.json"), std::vector<std::string>{"a"});
  runner.shutdown();
}

// The map becomes unusable while callers wait: the write already under way
// answers its callers as persisted (its generation is on disk), every other
// waiter is answered with the failure, one ERROR says so, and nothing is
// written after.
TEST(QuarantineWriterUnusable, EveryWaiterIsAnsweredWithTheFailureAndNothingIsWrittenAfter) {
  TempDir dir;
  const auto file = dir.path() / "quarantine.json";
  GatedWrite gate;
  gate.close();
  LogCapture logs("corvelin_core=debug");
  DefenseEngine engine(defense_config(dir.path()), gate.function());
  TaskRunner runner;
  const auto first = engine.apply_quarantine("a", "r", "t").value();
  auto on_its_way = rt::spawn_joinable(runner.executor(), engine.durable(first), "a");
  ASSERT_TRUE(eventually([&] { return gate.entered() == 1; }));
  std::vector<rt::JoinHandle<Answer>> waiting;
  for (const char* source : {"b", "c", "d"}) {
    waiting.push_back(
        rt::spawn_joinable(runner.executor(), engine.durable(engine.apply_quarantine(source, "r", "t").value()), source));
  }
  const auto released = engine.apply_release("a").value().value();
  waiting.push_back(rt::spawn_joinable(runner.executor(), engine.durable(released), "release"));

  QuarantineStoreAccess::fail_inside(DefenseEngineAccess::store(engine));
  gate.open();
  EXPECT_EQ(answer_text(runner.run(on_its_way.join())), "persisted");
  for (auto& waiter : waiting) EXPECT_EQ(answer_text(runner.run(waiter.join())), kUnusableAnswer);
  // Asked afterwards: on disk or not, at once.
  EXPECT_TRUE(runner.run(engine.durable(first)).has_value());
  EXPECT_EQ(runner.run(engine.durable(released)).error().display(), kUnusableAnswer);
  runner.run(engine.drain());
  EXPECT_EQ(gate.entered(), 1);
  EXPECT_EQ(engine.file_writes(), 1u);
  EXPECT_EQ(sources_on_disk(file), std::vector<std::string>{"a"});
  EXPECT_THAT(logs.messages("ERROR", "corvelin_core::defense"), SizeIs(1));
  EXPECT_EQ(engine.apply_quarantine("e", "r", "t").error().display(), kUnusableAnswer);
  EXPECT_THAT(logs.messages("ERROR", "corvelin_core::defense"), SizeIs(1));
  // A restart loads what was answered as made, and nothing else.
  DefenseEngine restarted(defense_config(dir.path()));
  EXPECT_THAT(restarted.quarantine_snapshot(), ElementsAre(::testing::Key("a")));
  runner.shutdown();
}

// A fault inside a write makes the next write rebuild the writer's copy from
// the whole map. Each allocation from the fault's own handling through that
// rebuild fails in turn (armed on the writer's thread, from inside its file
// write): the writer answers, goes on, never spoils the map, and the write
// after holds exactly the map.
TEST(QuarantineWriterAllocation, AFailedAllocationInTheRebuildFailsThatWriteAlone) {
  int failed_writes = 0;
  const auto last = corvelin::testing::fail_each_allocation([&](std::size_t n) {
    TempDir dir;
    const auto file = dir.path() / "quarantine.json";
    std::atomic<int> calls{0};
    DefenseEngine engine(defense_config(dir.path()), [&calls, n](const fs::path& path, std::string_view text) {
      const int call = ++calls;
      if (call == 1) {
        corvelin::testing::fail_allocation_at(n);
        throw std::bad_alloc();
      }
      // The window ends here, at the rebuilt write's file write.
      if (call == 2) corvelin::testing::fail_allocation_at(0);
      return replace_file_atomically(path, text);
    });
    TaskRunner runner;
    for (int i = 0; i < 20; ++i) ASSERT_TRUE(engine.apply_quarantine(fmt::format("seed-{}", i), "r", "t"));
    auto answer = [&](const char* source) {
      const auto r = runner.run(engine.durable(engine.apply_quarantine(source, "r", "t").value()));
      return r ? std::string("persisted") : r.error().display();
    };
    EXPECT_THAT(answer("faulted"), ::testing::HasSubstr("the write failed: std::bad_alloc")) << n;
    const auto rebuilt = answer("rebuilt");
    if (rebuilt != "persisted") {
      ++failed_writes;
      EXPECT_THAT(rebuilt, ::testing::HasSubstr("not persisted")) << n;
    }
    EXPECT_EQ(answer("after"), "persisted") << n;
    EXPECT_FALSE(DefenseEngineAccess::store(engine).unusable()) << n;
    EXPECT_EQ(engine.quarantined_count(), 23u) << n;
    EXPECT_EQ(*quarantine_map_from_text(read_file(file)), engine.quarantine_snapshot()) << n;
    runner.shutdown();
  });
  EXPECT_GT(last, 1u);
  EXPECT_GT(failed_writes, 0);
}

}  // namespace
}  // namespace corvelin::core

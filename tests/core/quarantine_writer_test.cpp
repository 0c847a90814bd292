#include "core/defense/quarantine_writer.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <mutex>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/log_limit.hpp"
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
// and however many quarantine a record again with the same texts, the writer
// makes one write at a time, and no more than one after the one under way.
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
    // The same record again: a change of its own, written with the others.
    const auto same = engine.apply_quarantine("first", "r", "t").value();
    EXPECT_GT(same, changed);
    waiting.push_back(rt::spawn_joinable(runner.executor(), engine.durable(same), "same"));
  }
  gate.open();
  for (auto& waiter : waiting) EXPECT_EQ(answer_text(runner.run(waiter.join())), "persisted");
  EXPECT_EQ(gate.entered(), 2);
  EXPECT_EQ(gate.most_inside(), 1);
  EXPECT_EQ(engine.file_writes(), 2u);
  EXPECT_THAT(sources_on_disk(dir.path() / "quarantine.json"), SizeIs(201));
  EXPECT_EQ(*quarantine_map_from_text(read_file(dir.path() / "quarantine.json")), engine.quarantine_snapshot());
  runner.shutdown();
}

// The writer over a store of its own, so that each change's start time is
// the test's: the file's writes go through `write`.
struct WriterOverStore {
  WriterOverStore(const fs::path& dir, QuarantineWriter::FileWrite write,
                  QuarantineWriter::LogClock clock = &log::LimitClock::now)
      : file(dir / "quarantine.json"), writer(store, file, false, std::move(write), std::move(clock)) {}

  // Quarantines `source` started at `at` and waits for its write: "persisted"
  // or why not.
  std::string quarantine(const std::string& source, WallTime at) {
    const auto placed = store.quarantine(source, "r", "t", at);
    if (!placed) return "refused";
    const auto answer = writer.durable_now(placed->generation);
    return answer ? std::string("persisted") : answer.error().display();
  }
  WallTime started_on_disk(const std::string& source) const {
    return quarantine_map_from_text(read_file(file)).value().at(source).started_at;
  }

  QuarantineStore store{QuarantineMap{}, true, ""};
  fs::path file;
  QuarantineWriter writer;  // after the store, which it writes
};

// A file write that fails while `failing` is set.
QuarantineWriter::FileWrite failing_while(std::atomic<bool>& failing) {
  return [&failing](const fs::path& path, std::string_view text) {
    if (failing) return std::expected<void, IoError>(std::unexpected(IoError::from_errno(EIO)));
    return replace_file_atomically(path, text);
  };
}

// The same reason and threat id again are a change like any other: the
// record starts anew and is written; a caller retrying after a failed write
// gets a write of its own and is answered as made.
TEST(QuarantineWriterGroupCommit, TheSameRecordAgainStartsAnewAndIsWritten) {
  TempDir dir;
  std::atomic<bool> failing{false};
  WriterOverStore w(dir.path(), failing_while(failing));
  const WallTime first{1'700'000'000, 5};
  const WallTime later{1'700'000'001, 100'000'005};  // 1.1 s on
  EXPECT_EQ(w.quarantine("a", first), "persisted");
  EXPECT_EQ(w.started_on_disk("a"), first);
  EXPECT_EQ(w.quarantine("a", later), "persisted");
  EXPECT_EQ(w.started_on_disk("a"), later);
  EXPECT_EQ(w.writer.file_writes(), 2u);

  failing = true;
  EXPECT_EQ(w.quarantine("a", WallTime{1'700'000'002, 0}),
            fmt::format("defense error: the change is in effect but was not persisted to {}: Input/output error "
                        "(os error 5)",
                        w.file.string()));
  EXPECT_EQ(w.started_on_disk("a"), later);
  failing = false;
  const WallTime retried{1'700'000'003, 0};
  EXPECT_EQ(w.quarantine("a", retried), "persisted");
  EXPECT_EQ(w.started_on_disk("a"), retried);
  EXPECT_EQ(w.writer.file_writes(), 3u);
}

// Through the engine, on its own clock: each call is written, and the file
// holds the start time of the last.
TEST(QuarantineWriterGroupCommit, AnEngineWritesEveryQuarantineOfTheSameRecord) {
  TempDir dir;
  DefenseEngine engine(defense_config(dir.path()));
  TaskRunner runner;
  DefenseEngine::Generation last = 0;
  for (int i = 0; i < 3; ++i) {
    const auto generation = engine.apply_quarantine("a", "r", "t").value();
    EXPECT_GT(generation, last);
    last = generation;
    EXPECT_TRUE(runner.run(engine.durable(generation)).has_value());
  }
  EXPECT_EQ(engine.file_writes(), 3u);
  EXPECT_EQ(*quarantine_map_from_text(read_file(dir.path() / "quarantine.json")), engine.quarantine_snapshot());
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

// A fault inside every write (a lasting shortage, say) writes one ERROR, not
// one a write: the others of the minute are counted, and the count comes out
// before the first ERROR written after it.
// A lasting shortage fails every write alike: a fault inside the write
// (memory) and a write the disk refuses each log their line at once, then at
// most once a minute, with the count of those not shown.
TEST(QuarantineWriterFailure, RepeatedFaultsWriteOneLineAMinuteWithTheCount) {
  struct Case {
    const char* level;
    std::function<std::expected<void, IoError>()> write;
    std::string answer;  // in the callers' failure
    std::string line;
    std::string summary;
  };
  const Case cases[] = {
      {"ERROR", []() -> std::expected<void, IoError> { throw std::runtime_error("disk gremlin"); },
       "the write failed: disk gremlin",
       "Quarantine writer failed: disk gremlin; the next change rewrites the whole map",
       "Suppressed 19 repeats of \"Quarantine writer failed: {}; the next change rewrites the whole map\" "
       "in the last minute"},
      {"WARN",
       [] {
         return std::expected<void, IoError>(std::unexpected(IoError::custom(IoError::Kind::StorageFull, "disk full")));
       },
       "disk full", "Quarantine persist failed: disk full",
       "Suppressed 19 repeats of \"Quarantine persist failed: {}\" in the last minute"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    TempDir dir;
    LogCapture logs("corvelin_core=debug");
    // Ahead of the real clock, so that no other line's flush writes the count early.
    std::atomic<log::LimitClock::time_point> now{log::LimitClock::now() + std::chrono::hours(1)};
    WriterOverStore w(
        dir.path(), [&c](const fs::path&, std::string_view) { return c.write(); }, [&now] { return now.load(); });
    const WallTime at{1'700'000'000, 0};
    // A minute before, unrecorded: whatever an earlier writer left counted on
    // this line is written and its window ended.
    now = now.load() - std::chrono::minutes(2);
    EXPECT_THAT(w.quarantine("warm-up", at), ::testing::HasSubstr(c.answer));
    now = now.load() + std::chrono::minutes(2);
    logs.clear();

    for (int i = 0; i < 20; ++i) {
      EXPECT_THAT(w.quarantine(fmt::format("s-{}", i), at), ::testing::HasSubstr(c.answer));
      now = now.load() + std::chrono::seconds(1);
    }
    EXPECT_EQ(logs.messages(c.level, "corvelin_core::defense"), std::vector<std::string>{c.line});
    now = now.load() + std::chrono::seconds(41);  // 61 s after the first
    EXPECT_THAT(w.quarantine("later", at), ::testing::HasSubstr(c.answer));
    EXPECT_EQ(logs.messages(c.level, "corvelin_core::defense"), (std::vector<std::string>{c.line, c.summary, c.line}));
  }
}

}  // namespace
}  // namespace corvelin::core

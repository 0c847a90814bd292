#include "core/defense/defense_engine.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cmath>
#include <filesystem>
#include <limits>
#include <new>
#include <string>
#include <string_view>
#include <atomic>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/runtime.hpp"
#include "support/defense_engine_access.hpp"
#include "support/log_capture.hpp"
#include "support/quarantine_seed.hpp"
#include "support/task_runner.hpp"
#include "support/temp_dir.hpp"

namespace corvelin::core {
namespace {

namespace fs = std::filesystem;
using corvelin::testing::defense_config;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using corvelin::testing::LogCapture;
using corvelin::testing::names_in;
using corvelin::testing::seed_quarantine_file;
using corvelin::testing::seed_source;
using corvelin::testing::read_file;
using corvelin::testing::TempDir;
using corvelin::testing::write_file;

// The target of the defense module's log lines.
constexpr std::string_view kDefense = "corvelin_core::defense";
using ::testing::IsEmpty;

ino_t inode_of(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

Threat threat(ThreatSeverity severity, double confidence, std::string source = "10.0.0.9:5000",
              std::string id = "ProcessSpawnAnomaly-1") {
  Threat t;
  t.id = std::move(id);
  t.threat_type = threat_types::ProcessSpawnAnomaly{75.5, 50.0};
  t.severity = severity;
  t.source = std::move(source);
  t.target = "corvelin";
  t.detected_at = WallTime{1700000000, 0};
  t.description = "spawn rate 75.5/s";
  t.confidence = confidence;
  return t;
}

constexpr auto Low = ThreatSeverity::Low;
constexpr auto Medium = ThreatSeverity::Medium;
constexpr auto High = ThreatSeverity::High;
constexpr auto Critical = ThreatSeverity::Critical;

TEST(DecideDefenseAction, ComparesStrictlyWithTheBounds) {
  const DefenseEngine engine(defense_config(""));
  struct Case {
    ThreatSeverity severity;
    double confidence;
    DefenseAction action;
    const char* prefix;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const Case cases[] = {
      {Critical, 0.9, DefenseAction::MonitorAndAlert, "Potential threat detected: "},
      {Critical, std::nextafter(0.9, 1.0), DefenseAction::Quarantine, "Critical threat detected: "},
      {Critical, 0.9000001, DefenseAction::Quarantine, "Critical threat detected: "},
      {Critical, 0.8, DefenseAction::MonitorAndAlert, "Potential threat detected: "},
      {High, 0.7, DefenseAction::MonitorAndAlert, "Potential threat detected: "},
      {High, std::nextafter(0.7, 1.0), DefenseAction::QuarantineAndAlert, "High severity threat: "},
      {High, 0.8, DefenseAction::QuarantineAndAlert, "High severity threat: "},
      {Medium, 1.0, DefenseAction::MonitorAndAlert, "Potential threat detected: "},
      {Low, 1.0, DefenseAction::MonitorAndAlert, "Potential threat detected: "},
      {Critical, nan, DefenseAction::MonitorAndAlert, "Potential threat detected: "},
      {High, nan, DefenseAction::MonitorAndAlert, "Potential threat detected: "},
  };
  for (const auto& c : cases) {
    const auto decision = engine.decide_defense_action(threat(c.severity, c.confidence));
    const auto label = fmt::format("{} {}", fmt_threat_severity(c.severity), c.confidence);
    EXPECT_EQ(decision.action_type, c.action) << label;
    EXPECT_EQ(decision.reason, std::string(c.prefix) + "spawn rate 75.5/s") << label;
    EXPECT_EQ(decision.target, "10.0.0.9:5000") << label;
    EXPECT_EQ(decision.requires_approval, c.action == DefenseAction::MonitorAndAlert) << label;
  }
}

TEST(DefenseEngineRespond, AppliesEachDecisionWithItsLogLines) {
  LogCapture logs("trace");
  DefenseEngine engine(defense_config(""));

  EXPECT_EQ(engine.respond(threat(Critical, 0.95, "a")), DefenseAction::Quarantine);
  EXPECT_EQ(engine.respond(threat(High, 1.0, "b")), DefenseAction::QuarantineAndAlert);
  EXPECT_EQ(engine.respond(threat(Medium, 0.85, "c")), DefenseAction::MonitorAndAlert);

  EXPECT_TRUE(engine.is_quarantined("a"));
  EXPECT_TRUE(engine.is_quarantined("b"));
  EXPECT_FALSE(engine.is_quarantined("c"));
  EXPECT_EQ(engine.quarantine_threat_id("a"), "ProcessSpawnAnomaly-1");
  EXPECT_EQ(engine.quarantine_threat_id("c"), std::nullopt);
  const std::string kind = "ProcessSpawnAnomaly { rate: 75.5, threshold: 50.0 }";
  EXPECT_THAT(logs.messages("WARN", kDefense),
              ElementsAre("Processing threat response: " + kind + " (severity: Critical, confidence: 0.95)",
                          "Quarantined connection from a (reason: Critical threat detected: spawn rate 75.5/s)",
                          "Processing threat response: " + kind + " (severity: High, confidence: 1)",
                          "Quarantined and alerted for b (reason: High severity threat: spawn rate 75.5/s)",
                          "Processing threat response: " + kind + " (severity: Medium, confidence: 0.85)"));
  EXPECT_THAT(logs.messages("INFO", kDefense),
              ElementsAre("ALERT: Threat detected - " + kind + " from b (action: QuarantineAndAlert)",
                          "ALERT: Threat detected - " + kind + " from c (action: MonitorAndAlert)",
                          "Monitoring connection from c (reason: Potential threat detected: spawn rate 75.5/s)"));
  EXPECT_THAT(logs.messages("DEBUG", kDefense),
              ElementsAre("Quarantining connection from a", "Quarantining connection from b"));
}

TEST(DefenseEngineRespond, DisabledEngineOnlyLogs) {
  TempDir dir;
  LogCapture logs("trace");
  DefenseEngine engine(defense_config(dir.path(), false));
  EXPECT_FALSE(engine.enabled());
  EXPECT_FALSE(engine.auto_response());
  ASSERT_TRUE(engine.start().has_value());
  EXPECT_EQ(engine.respond(threat(Critical, 1.0)), DefenseAction::MonitorAndAlert);
  EXPECT_THAT(engine.quarantine_snapshot(), IsEmpty());
  EXPECT_THAT(names_in(dir.path()), IsEmpty());
  EXPECT_THAT(logs.messages("INFO", kDefense), ElementsAre("Defense engine disabled by config"));
  EXPECT_THAT(logs.messages("DEBUG", kDefense), ElementsAre("Defense engine disabled, threat logged only"));
  EXPECT_THAT(logs.messages("WARN", kDefense), IsEmpty());
}

TEST(DefenseEngineRespond, AutoResponseOffDecidesButAppliesNothing) {
  TempDir dir;
  LogCapture logs("trace");
  DefenseEngine engine(defense_config(dir.path()));
  DefenseEngineAccess::set_auto_response(engine, false);
  EXPECT_EQ(engine.respond(threat(Critical, 1.0, "a")), DefenseAction::Quarantine);
  EXPECT_FALSE(engine.is_quarantined("a"));
  EXPECT_THAT(names_in(dir.path()), IsEmpty());
  EXPECT_THAT(logs.messages("INFO", kDefense),
              ElementsAre("Automatic response off, not applying Quarantine to a "
                          "(reason: Critical threat detected: spawn rate 75.5/s)"));
}

TEST(DefenseEngineLifecycle, StartAndStopLogAndSucceed) {
  LogCapture logs("trace");
  const DefenseEngine engine(defense_config(""));
  EXPECT_TRUE(engine.start().has_value());
  EXPECT_TRUE(engine.stop().has_value());
  EXPECT_THAT(logs.messages("DEBUG", kDefense), ElementsAre("Defense engine starting", "Defense engine stopping"));
}

TEST(DefenseEnginePersistence, NewEngineReadsBackTheSameMap) {
  TempDir dir;
  const auto data_dir = dir.path() / "nested" / "data";  // created by the first write
  QuarantineMap written;
  {
    DefenseEngine engine(defense_config(data_dir));
    ASSERT_EQ(engine.respond(threat(Critical, 0.95, "10.0.0.1:1", "id-1")), DefenseAction::Quarantine);
    engine.quarantine_manual("host \"two\"\n", "manual reason", "id-2");
    engine.quarantine_manual("Host \"two\"\n", "other case", "id-3");
    written = engine.quarantine_snapshot();
  }
  ASSERT_EQ(written.size(), 3u);
  EXPECT_EQ(written.at("10.0.0.1:1"),
            (QuarantineRecord{"10.0.0.1:1", written.at("10.0.0.1:1").started_at, "spawn rate 75.5/s", "id-1"}));
  DefenseEngine reloaded(defense_config(data_dir));
  EXPECT_EQ(reloaded.quarantine_snapshot(), written);  // start times included
  EXPECT_EQ(names_in(data_dir), std::vector<std::string>{"quarantine.json"});
  // The next write keeps the loaded records beside the new one.
  reloaded.quarantine_manual("10.0.0.4:4", "after reload", "id-4");
  EXPECT_EQ(*quarantine_map_from_text(read_file(data_dir / "quarantine.json")), reloaded.quarantine_snapshot());
  EXPECT_EQ(reloaded.quarantine_snapshot().size(), 4u);
}

TEST(DefenseEnginePersistence, RespondingTwiceReplacesTheRecord) {
  TempDir dir;
  DefenseEngine engine(defense_config(dir.path()));
  engine.respond(threat(Critical, 0.95, "a", "first"));
  const auto first = engine.quarantine_snapshot().at("a");
  auto second_threat = threat(Critical, 0.99, "a", "second");
  second_threat.description = "another";
  engine.respond(second_threat);
  const auto snapshot = engine.quarantine_snapshot();
  ASSERT_EQ(snapshot.size(), 1u);
  const auto& second = snapshot.at("a");
  EXPECT_EQ(second.threat_id, "second");
  EXPECT_EQ(second.reason, "another");
  EXPECT_TRUE(second.started_at.secs > first.started_at.secs ||
              (second.started_at.secs == first.started_at.secs && second.started_at.nanos >= first.started_at.nanos));
  EXPECT_EQ(*quarantine_map_from_text(read_file(dir.path() / "quarantine.json")), snapshot);
}

TEST(DefenseEnginePersistence, ReleaseRewritesOnlyWhenSomethingWasRemoved) {
  TempDir dir;
  const auto file = dir.path() / "quarantine.json";
  DefenseEngine engine(defense_config(dir.path()));
  engine.quarantine_manual("a", "r", "t");
  engine.quarantine_manual("b", "r", "t");
  const auto before = inode_of(file);  // every write renames a new file into place

  EXPECT_FALSE(engine.release("c"));
  EXPECT_FALSE(engine.release("a "));
  EXPECT_EQ(inode_of(file), before);

  EXPECT_TRUE(engine.release("a"));
  EXPECT_FALSE(engine.is_quarantined("a"));
  EXPECT_NE(inode_of(file), before);
  const auto on_disk = quarantine_map_from_text(read_file(file));
  ASSERT_TRUE(on_disk.has_value());
  EXPECT_EQ(on_disk->size(), 1u);
  EXPECT_TRUE(on_disk->contains("b"));

  EXPECT_TRUE(engine.release("b"));
  EXPECT_EQ(read_file(file), "{}");
}

// Loading changes nothing on disk: a damaged file stays where it is until the
// first write would replace it, and only then is it moved aside.
TEST(DefenseEnginePersistence, DamagedFileStaysUntilTheFirstChangeMovesItAside) {
  const char* cases[] = {"not json at all", R"({"a": ["a", [1, 0], "r", "t"], "b": )", "[]",
                         R"({"a": {"source": "a", "started_at": [1, 0], "reason": "r"}})",
                         R"({"a": {"source": "a", "started_at": [1, 0], "reason": "r", "threat_id": "t", "reason": "s"}})"};
  for (const char* bytes : cases) {
    TempDir dir;
    LogCapture logs("trace");
    const auto file = dir.path() / "quarantine.json";
    write_file(file, bytes);
    DefenseEngine engine(defense_config(dir.path()));
    EXPECT_THAT(engine.quarantine_snapshot(), IsEmpty()) << bytes;
    ASSERT_EQ(logs.messages("WARN", kDefense).size(), 1u) << bytes;
    EXPECT_THAT(logs.messages("WARN", kDefense)[0], HasSubstr(file.string()));
    EXPECT_THAT(logs.messages("WARN", kDefense)[0], ::testing::Not(HasSubstr("moved")));
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"quarantine.json"}) << bytes;
    EXPECT_EQ(read_file(file), bytes);

    EXPECT_FALSE(engine.release("a"));  // no change, no write
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"quarantine.json"}) << bytes;

    engine.quarantine_manual("new", "r", "t");
    const auto names = names_in(dir.path());
    ASSERT_EQ(names.size(), 2u) << bytes;
    EXPECT_EQ(names[0], "quarantine.json");
    EXPECT_THAT(names[1], ::testing::StartsWith("quarantine.json.corrupt-"));
    EXPECT_EQ(read_file(dir.path() / names[1]), bytes);
    const auto on_disk = quarantine_map_from_text(read_file(file));
    ASSERT_TRUE(on_disk.has_value()) << bytes;
    EXPECT_EQ(*on_disk, engine.quarantine_snapshot());
    const auto warns = logs.messages("WARN", kDefense);
    ASSERT_EQ(warns.size(), 2u) << bytes;
    EXPECT_THAT(warns[1], HasSubstr((dir.path() / names[1]).string()));

    engine.quarantine_manual("newer", "r", "t");  // moved once only
    EXPECT_EQ(names_in(dir.path()).size(), 2u) << bytes;
    EXPECT_EQ(logs.messages("WARN", kDefense).size(), 2u) << bytes;
  }
}

// A failure to read is not damage: the file is neither moved nor replaced,
// since it may hold sources that must stay refused.
TEST(DefenseEnginePersistence, FileThatCannotBeReadIsNeverMovedOrReplaced) {
  TempDir dir;
  LogCapture logs("trace");
  const auto file = dir.path() / "quarantine.json";
  fs::create_directories(file);  // reading a directory fails with EISDIR
  write_file(file / "inside", "kept");
  DefenseEngine engine(defense_config(dir.path()));
  EXPECT_THAT(engine.quarantine_snapshot(), IsEmpty());
  ASSERT_TRUE(engine.quarantine_read_error().has_value());
  const std::string reason = "cannot read quarantine file " + file.string() + ": Is a directory (os error 21)";
  EXPECT_EQ(engine.quarantine_read_error()->display(), "defense error: " + reason);
  EXPECT_THAT(logs.lines(), IsEmpty());  // the caller decides what to say
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"quarantine.json"});

  engine.quarantine_manual("a", "r", "t");
  EXPECT_TRUE(engine.is_quarantined("a"));
  EXPECT_THAT(logs.messages("WARN", kDefense), ElementsAre("Quarantine persist skipped: " + reason));
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"quarantine.json"});
  EXPECT_EQ(names_in(file), std::vector<std::string>{"inside"});

  // A file that reads, damaged or not, is no error.
  EXPECT_FALSE(DefenseEngine(defense_config(dir.path() / "absent")).quarantine_read_error().has_value());
}

// A writer that died mid-write leaves its temporary file; only the first
// write clears those of ended processes, never a load.
TEST(DefenseEnginePersistence, FirstWriteRemovesTemporaryFilesOfEndedProcessesOnly) {
  TempDir dir;
  const std::string dead = fmt::format("quarantine.json.tmp-{}-0", INT_MAX - 1);
  const std::string mine = fmt::format("quarantine.json.tmp-{}-7", ::getpid());
  for (const auto& name : {dead, mine, std::string("quarantine.json.tmp-notapid"), std::string("other.tmp-1-1")}) {
    write_file(dir.path() / name, "x");
  }
  write_file(dir.path() / "quarantine.json", R"({"a": ["a", [1, 2], "r", "t"]})");
  const auto before = names_in(dir.path());
  DefenseEngine engine(defense_config(dir.path()));
  EXPECT_TRUE(engine.is_quarantined("a"));
  EXPECT_EQ(names_in(dir.path()), before);

  engine.quarantine_manual("b", "r", "t");
  EXPECT_EQ(names_in(dir.path()),
            (std::vector<std::string>{"other.tmp-1-1", "quarantine.json", mine, "quarantine.json.tmp-notapid"}));
}

TEST(DefenseEnginePersistence, UnwritableDataDirWarnsAndKeepsTheChangeInMemory) {
  TempDir dir;
  LogCapture logs("trace");
  write_file(dir.path() / "plain-file", "x");  // a data directory that cannot exist
  DefenseEngine engine(defense_config(dir.path() / "plain-file"));
  EXPECT_EQ(engine.respond(threat(Critical, 0.95, "a")), DefenseAction::Quarantine);
  EXPECT_TRUE(engine.is_quarantined("a"));
  EXPECT_THAT(logs.messages("WARN", kDefense),
              ::testing::Contains("Quarantine persist dir creation failed: Not a directory (os error 20)"));
  EXPECT_THAT(logs.messages("WARN", kDefense),
              ::testing::Contains("Quarantine persist failed: Not a directory (os error 20)"));
  EXPECT_EQ(read_file(dir.path() / "plain-file"), "x");
}

TEST(DefenseEnginePersistence, FailedWriteWarnsAndLaterWriteCatchesUp) {
  TempDir dir;
  LogCapture logs("trace");
  DefenseEngine engine(defense_config(dir.path()));
  const auto file = dir.path() / "quarantine.json";
  fs::create_directories(file / "blocker");  // the rename over it fails
  engine.quarantine_manual("a", "r", "t");
  EXPECT_TRUE(engine.is_quarantined("a"));
  ASSERT_EQ(logs.messages("WARN", kDefense).size(), 1u);
  EXPECT_THAT(logs.messages("WARN", kDefense)[0], HasSubstr("Quarantine persist failed: "));
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"quarantine.json"});  // no temporary file left

  fs::remove_all(file);
  engine.quarantine_manual("b", "r", "t");
  EXPECT_EQ(*quarantine_map_from_text(read_file(file)), engine.quarantine_snapshot());
  EXPECT_EQ(engine.quarantine_snapshot().size(), 2u);
}

// The directory is made before the first write only; one removed later is
// made again by the next write, which still succeeds, synchronous or not.
TEST(DefenseEnginePersistence, DataDirRemovedBetweenWritesIsMadeAgain) {
  TempDir dir;
  LogCapture logs("trace");
  const auto data = dir.path() / "data";
  DefenseEngine engine(defense_config(data));
  engine.quarantine_manual("a", "r", "t");
  ASSERT_TRUE(fs::exists(data / "quarantine.json"));

  fs::remove_all(data);
  engine.quarantine_manual("b", "r", "t");
  EXPECT_EQ(*quarantine_map_from_text(read_file(data / "quarantine.json")), engine.quarantine_snapshot());

  fs::remove_all(data);
  corvelin::testing::TaskRunner runner;
  EXPECT_TRUE(runner.run(engine.durable(engine.apply_quarantine("c", "r", "t").value())).has_value());
  EXPECT_EQ(*quarantine_map_from_text(read_file(data / "quarantine.json")), engine.quarantine_snapshot());
  EXPECT_EQ(engine.quarantine_snapshot().size(), 3u);
  EXPECT_THAT(logs.messages("WARN", kDefense), ::testing::IsEmpty());
}

TEST(DefenseEnginePersistence, EmptyDataDirNeverTouchesAFile) {
  TempDir dir;
  const auto old_cwd = fs::current_path();
  fs::current_path(dir.path());
  {
    DefenseEngine engine(defense_config(""));
    EXPECT_FALSE(engine.quarantine_path().has_value());
    engine.respond(threat(High, 0.9, "a"));
    engine.quarantine_manual("b", "r", "t");
    EXPECT_TRUE(engine.release("b"));
    EXPECT_TRUE(engine.is_quarantined("a"));
  }
  fs::current_path(old_cwd);
  EXPECT_THAT(names_in(dir.path()), IsEmpty());
}

// Writers may reach the file in any order; the file must end up with the
// final map, never with an older state written last. Each round ends with a
// burst of competing writers, so a stale write would show at its end.
TEST(DefenseEnginePersistence, ConcurrentChangesLeaveTheFinalMapOnDisk) {
  TempDir dir;
  DefenseEngine engine(defense_config(dir.path()));
  for (int round = 0; round < 6; ++round) {
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
      threads.emplace_back([&engine, round, t] {
        for (int i = 0; i < 3; ++i) {
          const auto target = fmt::format("10.{}.{}.{}", round, t, i);
          engine.quarantine_manual(target, "r", "t");
          if (i % 3 == 0) engine.release(target);
        }
      });
    }
    for (auto& thread : threads) thread.join();
    const auto snapshot = engine.quarantine_snapshot();
    ASSERT_EQ(snapshot.size(), (round + 1) * 8u * 2u);
    ASSERT_EQ(*quarantine_map_from_text(read_file(dir.path() / "quarantine.json")), snapshot) << "round " << round;
  }
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"quarantine.json"});
}

// ---- group commit: callers await a write that covers their change ----

// Every caller that resumes finds its change in the file (acknowledged means
// durable), and callers arriving during a write share the next one.
TEST(DefenseEngineGroupCommit, EachResumedCallerFindsItsChangeOnDiskAndCallersShareWrites) {
  TempDir dir;
  const auto file = dir.path() / "quarantine.json";
  DefenseEngine engine(defense_config(dir.path()));
  corvelin::testing::TaskRunner runner;
  constexpr int kCallers = 200;
  auto target = [](int i) { return fmt::format("10.1.{}.{}", i / 256, i % 256); };
  std::atomic<int> wrong{0};
  // Quarantines `i`, or releases it; then the file must show the change.
  auto caller = [&](int i, bool release) -> Task<void> {
    if (release) {
      co_await engine.durable(engine.apply_release(target(i)).value().value_or(0));
    } else {
      co_await engine.durable(engine.apply_quarantine(target(i), "r", fmt::format("t-{}", i)).value());
    }
    const auto on_disk = quarantine_map_from_text(read_file(file));
    if (!on_disk || on_disk->contains(target(i)) == release) ++wrong;
  };
  auto wave = [&](int step, bool release) -> Task<void> {
    std::vector<rt::JoinHandle<void>> handles;
    for (int i = 0; i < kCallers; i += step) {
      handles.push_back(rt::spawn_joinable(co_await asio::this_coro::executor, caller(i, release), "caller"));
    }
    for (auto& handle : handles) EXPECT_TRUE((co_await handle.join()).has_value());
  };
  runner.run(wave(1, false));
  runner.run(wave(4, true));
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(engine.quarantine_snapshot().size(), kCallers - kCallers / 4u);
  EXPECT_EQ(*quarantine_map_from_text(read_file(file)), engine.quarantine_snapshot());
  EXPECT_LT(engine.file_writes(), static_cast<std::uint64_t>(kCallers + kCallers / 4));
  EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"quarantine.json"});
}

// The writer runs on the blocking pool; the caller resumes on its own
// executor (here the test's thread, the only one running its context).
TEST(DefenseEngineGroupCommit, ACallerResumesOnItsOwnExecutor) {
  TempDir dir;
  DefenseEngine engine(defense_config(dir.path()));
  const auto test_thread = std::this_thread::get_id();
  const bool own_thread = corvelin::testing::run_here([&]() -> Task<bool> {
    co_await engine.durable(engine.apply_quarantine("a", "r", "t").value());
    const bool here = std::this_thread::get_id() == test_thread;
    co_await engine.durable(engine.apply_response(threat(Critical, 0.95, "b")).generation);
    co_return here && std::this_thread::get_id() == test_thread;
  }());
  EXPECT_TRUE(own_thread);
  EXPECT_EQ(*quarantine_map_from_text(read_file(dir.path() / "quarantine.json")), engine.quarantine_snapshot());
  EXPECT_EQ(engine.quarantine_snapshot().size(), 2u);
}

// Nothing to write: no file kept, one that could not be read (its WARN once
// per change, as before), an unchanged map: the caller goes on at once.
TEST(DefenseEngineGroupCommit, ChangesWithNothingToWriteDoNotWait) {
  TempDir dir;
  LogCapture logs("trace");
  DefenseEngine no_file(defense_config(""));
  EXPECT_EQ(no_file.apply_quarantine("a", "r", "t"), 0u);
  fs::create_directories(dir.path() / "quarantine.json");
  DefenseEngine unreadable(defense_config(dir.path()));
  EXPECT_EQ(unreadable.apply_quarantine("a", "r", "t"), 0u);
  EXPECT_EQ(unreadable.apply_release("a").value(), std::optional<DefenseEngine::Generation>(0));
  corvelin::testing::run_here(unreadable.drain());  // nothing to say at a stop
  EXPECT_EQ(logs.messages("WARN", kDefense).size(), 2u);
  EXPECT_EQ(unreadable.apply_release("a").value(), std::nullopt);
  corvelin::testing::run_here(unreadable.durable(0));
}

// A caller learns when its change did not reach the file, while the change
// stays in force; the next write that succeeds carries it, and a caller
// asking afterwards is then told it is persisted.
TEST(DefenseEngineGroupCommit, AFailedWriteIsAnsweredAndTheNextWriteCarriesTheChange) {
  TempDir dir;
  const auto file = dir.path() / "quarantine.json";
  DefenseEngine engine(defense_config(dir.path()));
  fs::create_directories(file / "blocker");  // the rename over it fails
  const std::string not_persisted =
      fmt::format("defense error: the change is in effect but was not persisted to {}: Is a directory (os error 21)",
                  file.string());
  corvelin::testing::TaskRunner runner;
  auto outcome = [&engine, &runner](DefenseEngine::Generation generation) {
    const auto r = runner.run(engine.durable(generation));
    return r ? std::string("persisted") : r.error().display();
  };
  const auto quarantined = engine.apply_quarantine("a", "r", "t").value();
  EXPECT_EQ(outcome(quarantined), not_persisted);
  EXPECT_EQ(outcome(engine.apply_response(threat(Critical, 0.95, "b")).generation), not_persisted);
  EXPECT_EQ(outcome(engine.apply_release("b").value().value()), not_persisted);
  EXPECT_TRUE(engine.is_quarantined("a"));
  EXPECT_FALSE(engine.is_quarantined("b"));

  fs::remove_all(file);
  EXPECT_EQ(outcome(engine.apply_quarantine("c", "r", "t").value()), "persisted");
  EXPECT_EQ(outcome(quarantined), "persisted");
  EXPECT_EQ(*quarantine_map_from_text(read_file(file)), engine.quarantine_snapshot());
  EXPECT_EQ(engine.quarantined_count(), 2u);
}

// A fault inside a write (an allocation failure while its text is written)
// fails that write alone: its caller is told, an ERROR names it, the writer
// goes on, and the next change writes the whole map, the change the failed
// write had taken included.
TEST(DefenseEngineGroupCommit, AFaultInsideAWriteFailsThatWriteAloneAndTheNextCarriesEverything) {
  TempDir dir;
  const auto file = dir.path() / "quarantine.json";
  std::atomic<bool> fail_next{false};
  DefenseEngine engine(defense_config(dir.path()), [&fail_next](const fs::path& path, std::string_view text) {
    if (fail_next.exchange(false)) throw std::bad_alloc();
    return replace_file_atomically(path, text);
  });
  LogCapture log("corvelin_core=debug");
  corvelin::testing::TaskRunner runner;
  auto outcome = [&engine, &runner](DefenseEngine::Generation generation) {
    const auto r = runner.run(engine.durable(generation));
    return r ? std::string("persisted") : r.error().display();
  };
  EXPECT_EQ(outcome(engine.apply_quarantine("a", "r", "t").value()), "persisted");
  fail_next = true;
  const auto lost = engine.apply_quarantine("b", "r", "t").value();
  EXPECT_EQ(outcome(lost), fmt::format("defense error: the change is in effect but was not persisted to {}: the "
                                       "write failed: std::bad_alloc",
                                       file.string()));
  EXPECT_THAT(log.messages("ERROR", kDefense),
              ElementsAre("Quarantine writer failed: std::bad_alloc; the next change rewrites the whole map"));
  EXPECT_TRUE(engine.is_quarantined("b"));

  EXPECT_EQ(outcome(engine.apply_quarantine("c", "r", "t").value()), "persisted");
  EXPECT_EQ(outcome(lost), "persisted");
  EXPECT_EQ(*quarantine_map_from_text(read_file(file)), engine.quarantine_snapshot());
  EXPECT_EQ(engine.quarantined_count(), 3u);
  // The writer is idle again, and later changes are written as usual.
  EXPECT_EQ(outcome(engine.apply_release("a").value().value()), "persisted");
  EXPECT_EQ(*quarantine_map_from_text(read_file(file)), engine.quarantine_snapshot());
}

// A change nobody awaits is written by drain(), and nothing is written after it.
TEST(DefenseEngineGroupCommit, DrainWritesWhatIsPendingAndThenNothingMore) {
  TempDir dir;
  const auto file = dir.path() / "quarantine.json";
  DefenseEngine engine(defense_config(dir.path()));
  corvelin::testing::TaskRunner runner;
  engine.apply_quarantine("a", "r", "t");
  engine.apply_quarantine("b", "r", "t");
  EXPECT_FALSE(fs::exists(file));
  runner.run(engine.drain());
  EXPECT_EQ(*quarantine_map_from_text(read_file(file)), engine.quarantine_snapshot());
  EXPECT_EQ(engine.file_writes(), 1u);
  runner.run(engine.drain());  // nothing new: no write
  EXPECT_EQ(engine.file_writes(), 1u);
}

// A quarantine the map can no longer take is refused, not answered as made;
// the looks at the map take their fallback. The map said so once, at ERROR,
// when it became unusable; the refusals after that are the callers'.
TEST(DefenseEnginePoisoned, AQuarantineIsRefusedAndEveryLookTakesItsFallback) {
  TempDir dir;
  LogCapture logs("trace");
  DefenseEngine engine(defense_config(dir.path()));
  ASSERT_TRUE(engine.quarantine_manual("kept", "r", "t"));
  const auto before = read_file(dir.path() / "quarantine.json");
  QuarantineStoreAccess::fail_inside(DefenseEngineAccess::store(engine));
  const std::string refusal = "defense error: quarantine map unusable: poisoned lock: another task failed inside";

  const auto responded = engine.respond(threat(Critical, 0.95, "a"));
  ASSERT_FALSE(responded);
  EXPECT_EQ(responded.error().display(), refusal);
  EXPECT_THAT(logs.messages("WARN", kDefense), ::testing::Contains("Quarantine map poisoned, cannot quarantine a: "
                                                                 "poisoned lock: another task failed inside"));
  EXPECT_THAT(logs.messages("WARN", kDefense), ::testing::Not(::testing::Contains(HasSubstr("Quarantined"))));
  const auto manual = engine.quarantine_manual("b", "r", "t");
  ASSERT_FALSE(manual);
  EXPECT_EQ(manual.error().display(), refusal);
  EXPECT_FALSE(engine.release("kept"));
  EXPECT_FALSE(engine.is_quarantined("kept"));
  EXPECT_EQ(engine.quarantine_threat_id("kept"), std::nullopt);
  EXPECT_THAT(engine.quarantine_snapshot(), IsEmpty());
  EXPECT_EQ(engine.quarantined_count(), 0u);
  EXPECT_THAT(defense_status(engine, true).quarantined, IsEmpty());
  EXPECT_EQ(read_file(dir.path() / "quarantine.json"), before);
  EXPECT_THAT(logs.messages("ERROR", kDefense),
              ElementsAre(fmt::format("Quarantine map unusable: a fault inside its lock (a fault of our own); until a "
                                      "restart no source counts as quarantined and every quarantine is refused. "
                                      "Restart the server: it loads the map from {}, which holds every change "
                                      "answered as made",
                                      (dir.path() / "quarantine.json").string())));
}

// One change of the map at its maximum, through the calls that write
// before returning: its outcome, the map's size after it, and whether it
// replaced the file. A refused change must leave the file as it was.
struct MaximumStep {
  enum Kind { Quarantine, Respond, Release } kind;
  std::string target;
  std::string outcome;  // "ok" or the error's display text
  std::size_t count;
  bool written;
};

void run_steps(DefenseEngine& engine, const fs::path& file, const std::vector<MaximumStep>& steps) {
  for (const auto& step : steps) {
    const auto writes = engine.file_writes();
    const auto text = read_file(file);
    std::expected<void, CoreError> done;
    switch (step.kind) {
      case MaximumStep::Quarantine:
        done = engine.quarantine_manual(step.target, "again", "t-again");
        break;
      case MaximumStep::Respond:
        if (auto action = engine.respond(threat(Critical, 0.95, step.target)); !action) {
          done = std::unexpected(action.error());
        }
        break;
      case MaximumStep::Release:
        if (!engine.release(step.target)) done = std::unexpected(CoreError::defense("not released"));
        break;
    }
    const auto where = fmt::format("step {} {}", static_cast<int>(step.kind), step.target);
    EXPECT_EQ(done ? std::string("ok") : done.error().display(), step.outcome) << where;
    EXPECT_EQ(engine.quarantined_count(), step.count) << where;
    EXPECT_EQ(engine.file_writes(), writes + (step.written ? 1 : 0)) << where;
    if (step.written) {
      EXPECT_EQ(*quarantine_map_from_text(read_file(file)), engine.quarantine_snapshot()) << where;
    } else {
      // Only refusals leave the file alone in these tables: nothing of them is kept.
      EXPECT_TRUE(read_file(file) == text) << where;
      EXPECT_FALSE(engine.is_quarantined(step.target)) << where;
    }
  }
}

const std::string kMapFull =
    fmt::format("defense error: quarantine map is full ({} entries)", kMaxQuarantineEntries);

// At the maximum a new source is refused by hand and by an automatic
// response, with nothing kept or written; one already in the map can be
// quarantined again and released, and a release makes room for one new one.
TEST(DefenseEngineMaximum, AFullMapRefusesOnlyNewSources) {
  TempDir dir;
  seed_quarantine_file(dir.path(), kMaxQuarantineEntries - 1);
  DefenseEngine engine(defense_config(dir.path()));
  LogCapture logs("trace");
  constexpr auto kMax = kMaxQuarantineEntries;
  run_steps(engine, dir.path() / "quarantine.json",
            {
                {MaximumStep::Quarantine, "last", "ok", kMax, true},
                {MaximumStep::Quarantine, "new-1", kMapFull, kMax, false},
                {MaximumStep::Respond, "new-2", kMapFull, kMax, false},
                {MaximumStep::Quarantine, seed_source(0), "ok", kMax, true},
                {MaximumStep::Respond, "last", "ok", kMax, true},
                {MaximumStep::Release, seed_source(1), "ok", kMax - 1, true},
                {MaximumStep::Quarantine, "new-1", "ok", kMax, true},
                {MaximumStep::Quarantine, "new-3", kMapFull, kMax, false},
            });
  EXPECT_EQ(engine.quarantine_snapshot().at(seed_source(0)).reason, "again");
  EXPECT_THAT(logs.messages("WARN", kDefense),
              ::testing::Contains(fmt::format("Quarantine of a new source refused: quarantine map is full ({} entries)",
                                              kMax)));
}

// A file written before the maximum, or by hand, may hold more: all of it is
// kept (dropping a record would release a source nobody released), a WARN
// names both numbers, and only new sources are refused.
TEST(DefenseEngineMaximum, AFileOverTheMaximumIsKeptWholeAndTakesNoNewSource) {
  TempDir dir;
  constexpr auto kOver = kMaxQuarantineEntries + 2;
  seed_quarantine_file(dir.path(), kOver);
  LogCapture logs("trace");
  DefenseEngine engine(defense_config(dir.path()));
  EXPECT_EQ(engine.quarantined_count(), kOver);
  EXPECT_THAT(logs.messages("WARN", kDefense),
              ElementsAre(fmt::format("Quarantine file {} holds {} entries, more than the maximum of {}; all are "
                                      "kept, and new sources are refused until releases bring the map under the "
                                      "maximum",
                                      (dir.path() / "quarantine.json").string(), kOver, kMaxQuarantineEntries)));
  run_steps(engine, dir.path() / "quarantine.json",
            {
                {MaximumStep::Quarantine, "new-1", kMapFull, kOver, false},
                {MaximumStep::Quarantine, seed_source(0), "ok", kOver, true},
                {MaximumStep::Release, seed_source(1), "ok", kOver - 1, true},
                {MaximumStep::Respond, "new-2", kMapFull, kOver - 1, false},
            });
}

TEST(DefenseStatus, SharesTheMapsRecordsSortedBySource) {
  DefenseEngine engine(defense_config(""));
  for (const char* source : {"10.0.0.2", "10.0.0.10", "10.0.0.1"}) ASSERT_TRUE(engine.quarantine_manual(source, "r", "t"));
  const DefenseStatus status = defense_status(engine, false);
  EXPECT_FALSE(status.enabled);
  EXPECT_TRUE(status.auto_response);
  std::vector<std::string> sources;
  for (const auto& record : status.quarantined) sources.push_back(record->source);
  EXPECT_EQ(sources, (std::vector<std::string>{"10.0.0.1", "10.0.0.10", "10.0.0.2"}));
  // The map's own records, not copies.
  const QuarantineView view = engine.quarantine_view();
  EXPECT_NE(std::ranges::find(view, status.quarantined.front()), view.end());
}

}  // namespace
}  // namespace corvelin::core

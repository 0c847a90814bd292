#include "core/defense/quarantine_store.hpp"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <new>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/defense/defense_engine.hpp"
#include "support/defense_engine_access.hpp"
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
using corvelin::testing::fail_allocation_at;
using corvelin::testing::fail_each_allocation;
using corvelin::testing::LogCapture;
using corvelin::testing::read_file;
using corvelin::testing::TempDir;
using corvelin::testing::write_file;

constexpr std::string_view kStoreLogTarget = "corvelin_core::defense";
const std::string kFileFull =
    fmt::format("defense error: quarantine file is full ({} bytes)", kMaxQuarantineFileBytes);
const WallTime kStoreTestTime{1700000000, 0};

// What a record counts against the file's maximum: its member, one
// separator, and its start time at its widest.
std::size_t cost_of(const std::string& target, const std::string& reason, const std::string& threat_id) {
  return quarantine_member_bound(
      quarantine_member_text(target, QuarantineRecord{target, kStoreTestTime, reason, threat_id})->size(),
      kStoreTestTime);
}

// `count` records of `reason` each, as loaded from a file.
QuarantineMap loaded_records(std::size_t count, const std::string& reason) {
  QuarantineMap map;
  for (std::size_t i = 0; i < count; ++i) {
    const auto target = fmt::format("big-{:05}", i);
    map.emplace(target, QuarantineRecord{target, kStoreTestTime, reason, "t"});
  }
  return map;
}

// The size the store counts is the size of the file it writes, whatever the
// text holds (escapes of control characters above all) and however the map
// got there (changes, replacements, releases, a restart).
TEST(QuarantineStoreBytes, CountsTheFileExactlyAsItIsWritten) {
  TempDir dir;
  const auto file = dir.path() / "quarantine.json";
  const std::string controls = std::string("\x01\x1f\x7f", 3);
  struct Step {
    std::string target;
    std::string reason;  // empty: release the target
    std::string threat_id = "t";
  };
  const std::vector<Step> steps = {
      {"10.0.0.1", "plain"},
      {"quote \" and back\\slash", "tab\there\nline"},
      {"unicode é ☃ 🙂", "ünïcödé"},
      {std::string(1024, '\x01'), std::string(4096, '\x02'), std::string(1024, '\x1f')},
      {"controls", controls},
      {"10.0.0.1", std::string(100, '\x03')},  // replaced by a longer record
      {"10.0.0.1", "x"},                       // and by a shorter one
      {"controls", ""},
      {std::string(1024, '\x01'), ""},
  };
  {
    DefenseEngine engine(defense_config(dir.path()));
    auto& store = DefenseEngineAccess::store(engine);
    EXPECT_EQ(store.file_bytes(), kEmptyQuarantineTextBytes);
    for (const auto& step : steps) {
      if (step.reason.empty()) {
        ASSERT_TRUE(engine.release(step.target));
      } else {
        ASSERT_TRUE(engine.quarantine_manual(step.target, step.reason, step.threat_id));
      }
      EXPECT_EQ(store.file_bytes(), fs::file_size(file)) << step.target.substr(0, 20);
    }
    ASSERT_TRUE(engine.release("10.0.0.1"));
    ASSERT_TRUE(engine.release("quote \" and back\\slash"));
    ASSERT_TRUE(engine.quarantine_manual("again", controls, "t"));
    EXPECT_EQ(store.file_bytes(), fs::file_size(file));
  }
  DefenseEngine reloaded(defense_config(dir.path()));
  EXPECT_EQ(DefenseEngineAccess::store(reloaded).file_bytes(), fs::file_size(file));
}

// One change of a store near its maximum: the outcome and the size counted
// against the maximum after it.
struct ByteStep {
  std::string target;
  std::size_t reason_bytes;  // the reason: that many 'r'; 0 releases the target
  bool made;
  std::size_t bytes_after;
  WallTime at = kStoreTestTime;  // the change's start time
};

void run_byte_steps(QuarantineStore& store, const std::vector<ByteStep>& steps) {
  for (const auto& step : steps) {
    const auto where = fmt::format("{} {}", step.target, step.reason_bytes);
    const auto before = store.snapshot();
    if (step.reason_bytes == 0) {
      const auto released = store.release(step.target);
      ASSERT_TRUE(released.has_value()) << where;
      EXPECT_EQ(released->has_value(), step.made) << where;
    } else {
      const auto placed = store.quarantine(step.target, std::string(step.reason_bytes, 'r'), "t", step.at);
      EXPECT_EQ(placed.has_value(), step.made) << where;
      if (!placed) {
        EXPECT_EQ(placed.error(), QuarantineStore::Refusal::FileFull) << where;
        EXPECT_EQ(store.snapshot(), before) << where;
      }
    }
    EXPECT_EQ(store.file_bytes_bound(), step.bytes_after) << where;
    EXPECT_LE(store.file_bytes(), store.file_bytes_bound()) << where;
  }
}

// A change may take the file up to its maximum to the byte, never past it;
// one that keeps or shrinks the size, and every release, is always made.
// Start times count at their widest: at the maximum, a record replaced by one
// of the same texts is made whatever its start time's digits, and one a byte
// longer is refused whatever they are.
TEST(QuarantineStoreBytes, RefusesOnlyWhatWouldGrowTheFilePastItsMaximum) {
  const std::string big(4096, '\x01');  // six bytes each once escaped
  const std::size_t big_cost = cost_of("big-00000", big, "t");
  const std::size_t count = (kMaxQuarantineFileBytes - kEmptyQuarantineTextBytes) / big_cost;
  QuarantineStore store(loaded_records(count, big), false, "");
  const std::size_t full = kEmptyQuarantineTextBytes + count * big_cost;
  ASSERT_EQ(store.file_bytes_bound(), full);
  const std::size_t room = kMaxQuarantineFileBytes - full;
  const std::size_t empty_reason = cost_of("last", "", "t");
  ASSERT_GT(room, empty_reason + 1);
  const std::size_t fits = room - empty_reason;  // the reason that fills the file to the byte
  const auto max = kMaxQuarantineFileBytes;
  run_byte_steps(store, {
                            {"last", fits + 1, false, full},
                            {"last", fits, true, max},
                            {"another", 1, false, max},
                            {"last", fits + 1, false, max},  // growing an existing record
                            {"last", fits - 1, true, max - 1},  // shrinking it
                            {"last", fits, true, max},
                            {"last", fits, true, max, WallTime{1'700'000'000, 999'999'999}},
                            {"last", fits, true, max, WallTime{1'700'000'000, 0}},
                            {"last", fits, true, max, WallTime{std::numeric_limits<std::int64_t>::max(), 999'999'999}},
                            {"last", fits, true, max, WallTime{0, 0}},
                            {"last", fits + 1, false, max, WallTime{0, 0}},
                            {"last", fits + 1, false, max, WallTime{1'700'000'000, 999'999'999}},
                            {"big-00000", 0, true, max - big_cost},
                            {"big-00000", 0, false, max - big_cost},
                            {"another", 1, true, max - big_cost + cost_of("another", "r", "t")},
                        });
}

// A file written past the maximum (by hand, or before it existed) is kept
// whole: its records may be changed within their size and released, and
// nothing grows it.
TEST(QuarantineStoreBytes, AStoreLoadedPastTheMaximumOnlyShrinks) {
  const std::string big(4096, '\x01');
  const std::size_t big_cost = cost_of("big-00000", big, "t");
  const std::size_t count = kMaxQuarantineFileBytes / big_cost + 3;
  QuarantineStore store(loaded_records(count, big), false, "");
  const std::size_t over = kEmptyQuarantineTextBytes + count * big_cost;
  ASSERT_GT(over, kMaxQuarantineFileBytes);
  const std::size_t same = 4096 * 6;  // a plain reason as long as the escaped one
  run_byte_steps(store, {
                            {"new", 1, false, over},
                            {"big-00001", same + 1, false, over},
                            {"big-00001", same, true, over},
                            {"big-00001", 10, true, over - (same - 10)},
                            {"big-00002", 0, true, over - (same - 10) - big_cost},
                        });
}

// At the engine: the refusal's text, its WARN (limited), and nothing written.
TEST(QuarantineStoreBytes, TheEngineRefusesAFullFileWithItsTextAndWritesNothing) {
  TempDir dir;
  const std::string big(4096, '\x01');
  const std::size_t big_cost = cost_of("big-00000", big, "t");
  const auto loaded = loaded_records((kMaxQuarantineFileBytes - kEmptyQuarantineTextBytes) / big_cost, big);
  write_file(dir.path() / "quarantine.json", quarantine_map_to_text(loaded).value());
  LogCapture logs("corvelin_core=debug");
  DefenseEngine engine(defense_config(dir.path()));
  const auto before = read_file(dir.path() / "quarantine.json");
  const auto refused = engine.quarantine_manual("new", big, "t");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().display(), kFileFull);
  EXPECT_FALSE(engine.is_quarantined("new"));
  EXPECT_EQ(engine.file_writes(), 0u);
  EXPECT_EQ(read_file(dir.path() / "quarantine.json"), before);
  EXPECT_THAT(logs.messages("WARN", kStoreLogTarget),
              ElementsAre(fmt::format("Quarantine change refused: quarantine file is full ({} bytes)",
                                      kMaxQuarantineFileBytes)));
  EXPECT_TRUE(engine.quarantine_manual("big-00000", "short now", "t"));  // a shrink is written
  EXPECT_EQ(*quarantine_map_from_text(read_file(dir.path() / "quarantine.json")), engine.quarantine_snapshot());
}

TEST(QuarantineStoreBytes, AFileOverTheMaximumAtStartIsKeptWithOneWarn) {
  TempDir dir;
  const std::string big(4096, '\x01');
  const auto loaded = loaded_records(kMaxQuarantineFileBytes / cost_of("big-00000", big, "t") + 2, big);
  const auto text = quarantine_map_to_text(loaded).value();
  ASSERT_GT(text.size(), kMaxQuarantineFileBytes);
  write_file(dir.path() / "quarantine.json", text);
  LogCapture logs("corvelin_core=debug");
  DefenseEngine engine(defense_config(dir.path()));
  EXPECT_EQ(engine.quarantined_count(), loaded.size());
  EXPECT_THAT(logs.messages("WARN", kStoreLogTarget),
              ElementsAre(fmt::format("Quarantine file {} takes {} bytes as written, more than the maximum of {}; all "
                                      "records are kept, and changes that would make it larger are refused until "
                                      "releases bring it under the maximum",
                                      (dir.path() / "quarantine.json").string(), text.size(),
                                      kMaxQuarantineFileBytes)));
  EXPECT_EQ(engine.quarantine_manual("new", "r", "t").error().display(), kFileFull);
  EXPECT_TRUE(engine.release("big-00000"));
  EXPECT_EQ(*quarantine_map_from_text(read_file(dir.path() / "quarantine.json")), engine.quarantine_snapshot());
}

// ---- an allocation that fails is a change refused, never a store spoiled ----

enum class Outcome { Made, Refused, Threw };
// Long enough that a copy of it allocates.
const std::string kKeptThreatId = "threat-id-of-the-kept-source";

// One operation on the engine, tried with each of its allocations failing in
// turn: `op` answers what it did and checks that its result matches.
struct AllocationCase {
  const char* name;
  std::function<void(DefenseEngine&, std::size_t n)> prepare;  // unarmed, before the attempt
  std::function<Outcome(DefenseEngine&, std::size_t n)> op;
};

Outcome made_or_refused(const std::expected<DefenseEngine::Generation, CoreError>& placed) {
  if (placed) return Outcome::Made;
  EXPECT_EQ(placed.error().display(), "defense error: quarantine change failed for lack of memory; nothing changed");
  return Outcome::Refused;
}

// A look at the map: done, or thrown std::bad_alloc, as any allocation does.
template <class Look>
Outcome look(Look&& check) {
  try {
    check();
    return Outcome::Made;
  } catch (const std::bad_alloc&) {
    return Outcome::Threw;
  }
}

std::vector<AllocationCase> allocation_cases() {
  return {
      {"a new source", [](DefenseEngine&, std::size_t) {},
       [](DefenseEngine& e, std::size_t n) { return made_or_refused(e.apply_quarantine(fmt::format("new-{}", n), "r", "t")); }},
      {"a source again, changed", [](DefenseEngine&, std::size_t) {},
       [](DefenseEngine& e, std::size_t n) {
         return made_or_refused(e.apply_quarantine("kept", fmt::format("r-{}", n), kKeptThreatId));
       }},
      {"a response", [](DefenseEngine&, std::size_t) {},
       [](DefenseEngine& e, std::size_t n) {
         Threat threat;
         threat.id = fmt::format("t-{}", n);
         threat.severity = ThreatSeverity::Critical;
         threat.confidence = 0.95;
         threat.source = fmt::format("responded-{}", n);
         auto response = e.apply_response(threat);
         if (!response.refused) return Outcome::Made;
         EXPECT_EQ(response.refused->display(),
                   "defense error: quarantine change failed for lack of memory; nothing changed");
         return Outcome::Refused;
       }},
      {"a release", [](DefenseEngine& e, std::size_t n) { ASSERT_TRUE(e.quarantine_manual(fmt::format("gone-{}", n), "r", "t")); },
       [](DefenseEngine& e, std::size_t n) {
         const auto released = e.apply_release(fmt::format("gone-{}", n));
         if (released) {
           EXPECT_TRUE(released->has_value());
           return Outcome::Made;
         }
         EXPECT_EQ(released.error().display(),
                   "defense error: quarantine change failed for lack of memory; nothing changed");
         return Outcome::Refused;
       }},
      {"the view", [](DefenseEngine&, std::size_t) {},
       [](DefenseEngine& e, std::size_t) {
         return look([&e] { EXPECT_EQ(e.quarantine_view().size(), e.quarantined_count()); });
       }},
      {"the snapshot", [](DefenseEngine&, std::size_t) {},
       [](DefenseEngine& e, std::size_t) {
         return look([&e] { EXPECT_EQ(e.quarantine_snapshot().size(), e.quarantined_count()); });
       }},
      {"a threat id", [](DefenseEngine&, std::size_t) {},
       [](DefenseEngine& e, std::size_t) {
         return look([&e] { EXPECT_EQ(e.quarantine_threat_id("kept"), kKeptThreatId); });
       }},
  };
}

// Each allocation of each operation under and around the map's lock fails in
// turn: the operation is refused (or, for a look, throws std::bad_alloc) and
// the map is exactly as it was, or the operation is made whole; either way the
// map stays usable, and the next change is made and written.
TEST(QuarantineStoreAllocation, AFailedAllocationLeavesTheMapAsItWasAndUsable) {
  for (const auto& c : allocation_cases()) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    DefenseEngine engine(defense_config(dir.path()));
    auto& store = DefenseEngineAccess::store(engine);
    corvelin::testing::TaskRunner runner;
    ASSERT_TRUE(engine.quarantine_manual("kept", "r", kKeptThreatId));
    int refused = 0;
    const auto last = fail_each_allocation([&](std::size_t n) {
      c.prepare(engine, n);
      const auto before = engine.quarantine_snapshot();
      const auto bytes = store.file_bytes();
      const auto bound = store.file_bytes_bound();
      const auto generation = store.generation();
      fail_allocation_at(n);
      const Outcome outcome = c.op(engine, n);
      fail_allocation_at(0);
      EXPECT_FALSE(store.unusable()) << n;
      if (outcome != Outcome::Made) {
        ++refused;
        EXPECT_EQ(engine.quarantine_snapshot(), before) << n;
        EXPECT_EQ(store.file_bytes(), bytes) << n;
        EXPECT_EQ(store.file_bytes_bound(), bound) << n;
        EXPECT_EQ(store.generation(), generation) << n;
      }
      // Usable: the next change is made and written with everything before
      // it (and taken back, so that the map does not grow with the attempts).
      const auto next = engine.apply_quarantine("probe", "r", fmt::format("t-{}", n));
      ASSERT_TRUE(next.has_value()) << n;
      EXPECT_TRUE(runner.run(engine.durable(*next)).has_value()) << n;
      EXPECT_EQ(*quarantine_map_from_text(read_file(dir.path() / "quarantine.json")), engine.quarantine_snapshot())
          << n;
      EXPECT_EQ(store.file_bytes(), fs::file_size(dir.path() / "quarantine.json")) << n;
      ASSERT_TRUE(engine.apply_release("probe").value().has_value()) << n;
    });
    EXPECT_GT(last, 1u);  // at least one allocation was failed
    EXPECT_GT(refused, 0);
    runner.shutdown();
  }
}

}  // namespace
}  // namespace corvelin::core

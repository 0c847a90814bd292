/*
 * Tests SecurityAuditLog, a bounded ring of entries numbered by a sequence counter, and the
 * refusal limiter that holds back repeated refusal events. Events are recorded by plain calls and
 * read back through Task-returning queries driven by run_here. Helpers give each
 * BaselineObservation the seq it expects, so any returned entry shows whether its event and seq
 * stayed paired. Ring tests cover capacity, wrap-around, paging by seq and concurrent writers, and
 * JSON tests pin the exact serialised forms. Limiter tests swap its clock for fake_now, moved by
 * hand, to step through per-source and total allowances second by second.
 */
#include "core/observability/audit_log.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "common/json_write.hpp"
#include "support/task_runner.hpp"

namespace corvelin::core {
namespace {

using audit_events::BaselineObservation;
using audit_events::LifecycleTransition;
using corvelin::testing::run_here;

// Records `n` events whose rate is the number they are expected to get, so a
// returned entry shows whether its event and seq stayed together.
Task<void> record_each(SecurityAuditLog& log, int n) {
  for (int i = 0; i < n; ++i) {
    // With one writer, the next entry gets the latest seq plus one, and seqs_of later checks that
    // pairing.
    const auto expected_seq = co_await log.latest_audit_seq() + 1;
    log.record_audit_event(BaselineObservation{static_cast<double>(expected_seq)}, AuditSeverity::Warn,
                           AuditCategory::ThreatDetection);
  }
}

// Drives the coroutine to the end on this thread. Only the seq read is awaited, and
// record_audit_event is a plain call.
void record_n(SecurityAuditLog& log, int n) { run_here(record_each(log, n)); }

// Returns the seqs in query order. Any entry that is not a BaselineObservation with its rate equal
// to its seq fails the test, which catches an event stored under the wrong number.
std::vector<std::uint64_t> seqs_of(const std::vector<AuditEntry>& entries) {
  std::vector<std::uint64_t> out;
  for (const auto& e : entries) {
    out.push_back(e.seq);
    const auto* event = std::get_if<BaselineObservation>(&e.event);
    EXPECT_TRUE(event != nullptr && event->connection_rate == static_cast<double>(e.seq)) << e.seq;
  }
  return out;
}

using Seqs = std::vector<std::uint64_t>;

// Inclusive at both ends, so range(501, 2000) holds 1,500 seqs.
Seqs range(std::uint64_t first, std::uint64_t last) {
  Seqs out;
  for (auto s = first; s <= last; ++s) out.push_back(s);
  return out;
}

// The ring keeps the last `capacity` records. A capacity of 0 still keeps the newest entry, so two
// records leave only seq 2. Capacity 3 after 7 records keeps 5, 6 and 7.
TEST(SecurityAuditLogTest, RingKeepsTheNewestEntriesWithConsecutiveSeqs) {
  struct Case {
    std::uint64_t capacity;
    int records;
    Seqs kept;
  };
  const Case cases[] = {
      {1024, 0, {}},
      {1024, 3, {1, 2, 3}},
      {2, 5, {4, 5}},
      {0, 1, {1}},
      {0, 2, {2}},
      {1, 3, {3}},
      {3, 3, {1, 2, 3}},
      {3, 7, {5, 6, 7}},  // the ring has wrapped: its oldest slot is not the first
      {1500, 2000, range(501, 2000)},  // grown past the initial storage, then wrapped
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "capacity " << c.capacity << ", records " << c.records);
    auto log = SecurityAuditLog::create(c.capacity);
    // capacity() reports the requested value unchanged, including 0.
    EXPECT_EQ(log->capacity(), c.capacity);
    record_n(*log, c.records);
    // The latest seq counts every record made, including those the ring has dropped.
    EXPECT_EQ(run_here(log->latest_audit_seq()), static_cast<std::uint64_t>(c.records));
    EXPECT_EQ(seqs_of(run_here(log->query_audit_events(0, 100000))), c.kept);
  }
}

// record_audit_event takes no correlation id, so the entry has none. Its timestamp must fall
// between the two clock readings taken around the call.
TEST(SecurityAuditLogTest, EntryCarriesWhatWasRecordedAndNoCorrelationId) {
  auto log = SecurityAuditLog::create(4);
  const WallTime before = WallTime::now();
  log->record_audit_event(LifecycleTransition{"Starting", "Running"}, AuditSeverity::Info, AuditCategory::Lifecycle);
  const WallTime after = WallTime::now();
  const auto entries = run_here(log->query_audit_events(0, 10));
  ASSERT_EQ(entries.size(), 1u);
  const auto& e = entries[0];
  EXPECT_EQ(e.seq, 1u);
  EXPECT_EQ(e.severity, AuditSeverity::Info);
  EXPECT_EQ(e.category, AuditCategory::Lifecycle);
  EXPECT_FALSE(e.correlation_id.has_value());
  const auto* event = std::get_if<LifecycleTransition>(&e.event);
  ASSERT_NE(event, nullptr);
  EXPECT_EQ(event->from_state, "Starting");
  EXPECT_EQ(event->to_state, "Running");
  // Compares WallTime as a (secs, nanos) pair, so seconds decide first and nanoseconds break ties.
  auto key = [](WallTime t) { return std::pair(t.secs, t.nanos); };
  EXPECT_LE(key(before), key(e.timestamp));
  EXPECT_LE(key(e.timestamp), key(after));
}

// A query returns the entries with seq above after_seq, oldest first and at most `limit` of them.
// A limit of 0 returns nothing. A cursor older than the oldest kept starts there: capacity 3 after
// 7 records keeps 5 to 7, so after_seq 2 with limit 2 gives 5 and 6.
TEST(SecurityAuditLogTest, QueryPagesBySeqOldestFirst) {
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    std::uint64_t capacity;
    int records;
    std::uint64_t after_seq;
    std::size_t limit;
    Seqs expected;
  };
  const Case cases[] = {
      {10, 5, 3, 10, {4, 5}},
      {10, 5, 5, 10, {}},
      {10, 5, 0, 2, {1, 2}},
      {10, 5, 4, 1, {5}},
      {10, 5, 0, 0, {}},
      {10, 5, 3, 0, {}},
      {10, 5, 99, 10, {}},
      {10, 5, kMax, 10, {}},
      {10, 0, 0, 10, {}},
      // Entries 1 to 4 were dropped: an older cursor starts at the oldest kept.
      {3, 7, 0, 10, {5, 6, 7}},
      {3, 7, 2, 2, {5, 6}},
      {3, 7, 5, 10, {6, 7}},
      {3, 7, 6, 10, {7}},
      {3, 7, 7, 10, {}},
      {3000, 2500, 2000, 1000, range(2001, 2500)},
      {3000, 2500, 2000, 50, range(2001, 2050)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "capacity " << c.capacity << ", records " << c.records << ", after "
                                    << c.after_seq << ", limit " << c.limit);
    auto log = SecurityAuditLog::create(c.capacity);
    record_n(*log, c.records);
    EXPECT_EQ(seqs_of(run_here(log->query_audit_events(c.after_seq, c.limit))), c.expected);
  }
}

// These capacities could never be allocated whole. Passing shows that storage follows the records
// made, not the capacity asked for.
TEST(SecurityAuditLogTest, HugeCapacityCostsNothingUpFront) {
  for (std::uint64_t capacity : {std::uint64_t{99999999999999}, std::numeric_limits<std::uint64_t>::max()}) {
    SCOPED_TRACE(capacity);
    auto log = SecurityAuditLog::create(capacity);
    EXPECT_EQ(log->capacity(), capacity);
    record_n(*log, 1100);  // past the storage taken up front
    EXPECT_EQ(run_here(log->latest_audit_seq()), 1100u);
    EXPECT_EQ(seqs_of(run_here(log->query_audit_events(0, 5000))), range(1, 1100));
  }
}

// 32 writers times 25 events is 800, the capacity, so the ring never drops an entry and all 800
// must come back.
TEST(SecurityAuditLogTest, ConcurrentWritersGetUniqueConsecutiveSeqs) {
  constexpr int kWriters = 32;
  constexpr int kEach = 25;
  constexpr std::uint64_t kTotal = kWriters * kEach;
  auto log = SecurityAuditLog::create(kTotal);

  // Writers on threads of their own, as the server's workers call it.
  auto writer = [](std::shared_ptr<SecurityAuditLog> to, int id) {
    for (int i = 0; i < kEach; ++i) {
      to->record_audit_event(audit_events::GateRejection{std::to_string(id), std::to_string(i)}, AuditSeverity::Warn,
                             AuditCategory::MethodGate);
    }
  };
  // Readers alongside the writers only ever see gap-free runs and a growing
  // latest seq.
  auto reader = [](std::shared_ptr<SecurityAuditLog> from) -> Task<bool> {
    std::uint64_t last = 0;
    bool ok = true;
    // The reader loops until the latest seq reaches 800. On each pass the latest seq must not go
    // back, the page must run 1, 2, 3 and on with no gap, and the page must be at least as long as
    // the latest seq read just before it. So any seq the reader has been told of is already
    // visible to a query.
    while (last < kTotal) {
      const auto latest = co_await from->latest_audit_seq();
      ok = ok && latest >= last;
      last = latest;
      const auto page = co_await from->query_audit_events(0, kTotal);
      for (std::size_t i = 0; i < page.size(); ++i) ok = ok && page[i].seq == i + 1;
      ok = ok && page.size() >= latest;
    }
    co_return ok;
  };

  bool read_ok = false;
  // The reader has its own thread and its own run_here, so its reads really overlap the writers'
  // records.
  std::thread read_thread([&] { read_ok = run_here(reader(log)); });
  std::vector<std::thread> writers;
  for (int id = 0; id < kWriters; ++id) writers.emplace_back(writer, log, id);
  for (auto& w : writers) w.join();
  read_thread.join();
  EXPECT_TRUE(read_ok);

  const auto entries = run_here(log->query_audit_events(0, kTotal + 10));
  ASSERT_EQ(entries.size(), kTotal);
  // Each event carries its writer id as method and its index within that writer as origin. 800
  // distinct pairs mean nothing was lost or recorded twice.
  std::set<std::pair<std::string, std::string>> seen;
  std::vector<int> next_of_writer(kWriters, 0);
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const auto& e = entries[i];
    // Seqs must run from 1 with no gap, whatever order the threads' records arrived in.
    EXPECT_EQ(e.seq, i + 1);
    const auto& event = std::get<audit_events::GateRejection>(e.event);
    seen.emplace(event.method, event.origin);
    // Each writer's own entries keep the order it recorded them in.
    EXPECT_EQ(event.origin, std::to_string(next_of_writer[std::stoi(event.method)]++));
  }
  EXPECT_EQ(seen.size(), kTotal);
  EXPECT_EQ(run_here(log->latest_audit_seq()), kTotal);
}

// Severities have codes 0 to 3 in the listed order and compare in that order. Categories'
// underlying values are 0 to 4. Each enum writes its own name as a JSON string, and both are one
// byte wide.
TEST(AuditJsonTest, NamesAndSeverityOrder) {
  const std::pair<AuditSeverity, std::string_view> severities[] = {
      {AuditSeverity::Info, "Info"},
      {AuditSeverity::Warn, "Warn"},
      {AuditSeverity::Error, "Error"},
      {AuditSeverity::Critical, "Critical"},
  };
  for (std::size_t i = 0; i < std::size(severities); ++i) {
    EXPECT_EQ(audit_severity_code(severities[i].first), i);
    EXPECT_EQ(audit_severity_to_json(severities[i].first), Json(severities[i].second));
  }
  EXPECT_LT(AuditSeverity::Info, AuditSeverity::Warn);
  EXPECT_LT(AuditSeverity::Error, AuditSeverity::Critical);

  const std::pair<AuditCategory, std::string_view> categories[] = {
      {AuditCategory::MethodGate, "MethodGate"},     {AuditCategory::ThreatDetection, "ThreatDetection"},
      {AuditCategory::DefenseEngine, "DefenseEngine"}, {AuditCategory::Transport, "Transport"},
      {AuditCategory::Lifecycle, "Lifecycle"},
  };
  for (std::size_t i = 0; i < std::size(categories); ++i) {
    EXPECT_EQ(static_cast<std::size_t>(categories[i].first), i);
    EXPECT_EQ(audit_category_to_json(categories[i].first), Json(categories[i].second));
  }
  static_assert(sizeof(AuditSeverity) == 1 && sizeof(AuditCategory) == 1);
}

// Each event becomes a single-key object named by audit_event_name, with its fields in key order
// rather than construction order, as ThreatDetected shows. A zero rate is written as 0.0, and a
// NaN or infinite rate as null.
TEST(AuditJsonTest, EventFormsPerVariant) {
  struct Case {
    AuditEvent event;
    std::string_view json;
  };
  const Case cases[] = {
      {audit_events::GateRejection{"security.scan", "remote"},
       R"({"GateRejection":{"method":"security.scan","origin":"remote"}})"},
      {audit_events::GatePermissiveAllow{"health.check", "unix"},
       R"({"GatePermissiveAllow":{"method":"health.check","origin":"unix"}})"},
      {audit_events::ThreatDetected{"anomaly-17", "DenialOfService { resource: \"cpu\", current_level: 0.95 }",
                                    "High", "10.0.0.9"},
       R"({"ThreatDetected":{"severity":"High","source":"10.0.0.9","threat_id":"anomaly-17",)"
       R"("threat_type":"DenialOfService { resource: \"cpu\", current_level: 0.95 }"}})"},
      {audit_events::DefenseAction{"release", "Release(10.0.0.9)"},
       R"x({"DefenseAction":{"action":"Release(10.0.0.9)","threat_id":"release"}})x"},
      {audit_events::ZarnNegotiate{"", "chacha20-poly1305", true},
       R"({"ZarnNegotiate":{"cipher":"chacha20-poly1305","session_id":"","success":true}})"},
      {audit_events::ZarnNegotiate{"s1", "none", false},
       R"({"ZarnNegotiate":{"cipher":"none","session_id":"s1","success":false}})"},
      {audit_events::ZarnDecryptFailure{"tag\nmismatch"}, R"({"ZarnDecryptFailure":{"reason":"tag\nmismatch"}})"},
      {BaselineObservation{3.2}, R"({"BaselineObservation":{"connection_rate":3.2}})"},
      {BaselineObservation{0}, R"({"BaselineObservation":{"connection_rate":0.0}})"},
      {BaselineObservation{std::nan("")}, R"({"BaselineObservation":{"connection_rate":null}})"},
      {BaselineObservation{-INFINITY}, R"({"BaselineObservation":{"connection_rate":null}})"},
      {LifecycleTransition{"Running", "Stopping"},
       R"({"LifecycleTransition":{"from_state":"Running","to_state":"Stopping"}})"},
      {audit_events::RefusalsHeld{"10.0.0.9", 4711}, R"({"RefusalsHeld":{"held":4711,"source":"10.0.0.9"}})"},
  };
  for (const auto& c : cases) {
    const Json written = audit_event_to_json(c.event);
    EXPECT_EQ(json::to_compact(written), c.json);
    ASSERT_EQ(written.size(), 1u);
    EXPECT_EQ(written.begin().key(), audit_event_name(c.event));
  }
  // A non-finite rate is a JSON null, not merely written as one.
  EXPECT_TRUE(audit_event_to_json(BaselineObservation{INFINITY})["BaselineObservation"]["connection_rate"].is_null());
}

// Entry keys come out sorted: the category appears under "source", the event under "kind", and the
// time as secs and nanos since the epoch. correlation_id appears only once it is set. A timestamp
// before the epoch makes the conversion return an error with the message checked below.
TEST(AuditJsonTest, EntryForm) {
  AuditEntry entry;
  entry.seq = 42;
  entry.timestamp = WallTime{1700000000, 7};
  entry.category = AuditCategory::Transport;
  entry.severity = AuditSeverity::Error;
  entry.event = audit_events::ZarnDecryptFailure{"bad frame"};
  constexpr std::string_view kBody =
      R"("kind":{"ZarnDecryptFailure":{"reason":"bad frame"}},"seq":42,"severity":"Error","source":"Transport",)"
      R"("timestamp":{"nanos_since_epoch":7,"secs_since_epoch":1700000000}})";

  auto plain = audit_entry_to_json(entry);
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(json::to_compact(*plain), "{" + std::string(kBody));

  entry.correlation_id = "req-1";
  auto correlated = audit_entry_to_json(entry);
  ASSERT_TRUE(correlated.has_value());
  EXPECT_EQ(json::to_compact(*correlated), R"({"correlation_id":"req-1",)" + std::string(kBody));

  entry.timestamp = WallTime{-1, 0};
  auto early = audit_entry_to_json(entry);
  ASSERT_FALSE(early.has_value());
  EXPECT_EQ(early.error().message, "SystemTime must be later than UNIX_EPOCH");
}

// The refusal limiter's clock, moved by hand.
RefusalClock::time_point fake_now{std::chrono::hours(1)};
// Given to RefusalLimit::now, so the limiter reads fake_now instead of a real clock.
RefusalClock::time_point read_fake_now() { return fake_now; }

class RefusalLimitTest : public ::testing::Test {
 protected:
  // Resets the clock for each test, because earlier tests leave fake_now advanced.
  RefusalLimitTest() { fake_now = RefusalClock::time_point{std::chrono::hours(1)}; }

  // Sets the per-source allowance per second and the table bound. total_per_second is not set
  // here, so RefusalLimit's default applies.
  static RefusalLimit limit(std::uint64_t per_second, std::size_t max_sources = 4096) {
    return RefusalLimit{.per_second = per_second, .max_sources = max_sources, .now = &read_fake_now};
  }
  // The event's origin is the source, so the kept entries show which source's refusals got
  // through.
  static void refuse(SecurityAuditLog& log, std::string_view source, int times) {
    for (int i = 0; i < times; ++i) {
      log.record_refusal_event(source, audit_events::GateRejection("m", std::string(source)), AuditSeverity::Warn,
                               AuditCategory::MethodGate);
    }
  }
  // "<Event name> <compact fields>" of every entry kept, oldest first.
  static std::vector<std::string> kinds(SecurityAuditLog& log) {
    std::vector<std::string> out;
    for (const auto& e : run_here(log.query_audit_events(0, 10000))) {
      out.push_back(json::to_compact(audit_event_to_json(e.event)));
    }
    return out;
  }
};

TEST_F(RefusalLimitTest, EachSourceGetsItsAllowanceAndTheRestComeOutAsOneCountASecond) {
  SecurityAuditLog log(64, limit(2));
  refuse(log, "10.0.0.1", 50);
  // Other kinds are never held back, not even in the middle of a flood.
  log.record_audit_event(audit_events::DefenseAction("t-1", "Quarantine(10.0.0.7)"), AuditSeverity::Warn,
                         AuditCategory::DefenseEngine);
  refuse(log, "10.0.0.2", 3);
  refuse(log, "10.0.0.1", 10);
  const std::vector<std::string> first_second = {
      R"({"GateRejection":{"method":"m","origin":"10.0.0.1"}})",
      R"({"GateRejection":{"method":"m","origin":"10.0.0.1"}})",
      R"x({"DefenseAction":{"action":"Quarantine(10.0.0.7)","threat_id":"t-1"}})x",
      R"({"GateRejection":{"method":"m","origin":"10.0.0.2"}})",
      R"({"GateRejection":{"method":"m","origin":"10.0.0.2"}})",
  };
  EXPECT_EQ(kinds(log), first_second);

  // Once the second is over, the next reader sees the counts, one per source.
  fake_now += std::chrono::milliseconds(999);
  EXPECT_EQ(kinds(log), first_second);
  fake_now += std::chrono::milliseconds(1);
  auto counted = kinds(log);
  ASSERT_EQ(counted.size(), first_second.size() + 2);
  // The two counts are compared as a set because the test does not fix their order.
  std::set<std::string> counts(counted.begin() + 5, counted.end());
  EXPECT_EQ(counts, (std::set<std::string>{R"({"RefusalsHeld":{"held":58,"source":"10.0.0.1"}})",
                                           R"({"RefusalsHeld":{"held":1,"source":"10.0.0.2"}})"}));
  // Written once: a later read adds nothing, and the new second has a fresh allowance.
  EXPECT_EQ(kinds(log).size(), counted.size());
  // A new second gives a new allowance of 2, so both refusals are written.
  refuse(log, "10.0.0.1", 2);
  EXPECT_EQ(kinds(log).size(), counted.size() + 2);

  // A flood that goes on second after second still has each second's count written.
  fake_now += std::chrono::seconds(1);
  // In each of three seconds, 5 refusals write 2 and hold 3. Three counts of 3 are expected even
  // though nothing reads the log between these seconds.
  for (int second = 0; second < 3; ++second) {
    refuse(log, "10.0.0.1", 5);
    fake_now += std::chrono::seconds(1);
  }
  refuse(log, "10.0.0.1", 1);
  counted = kinds(log);
  EXPECT_EQ(std::count(counted.begin(), counted.end(), R"({"RefusalsHeld":{"held":3,"source":"10.0.0.1"}})"), 3)
      << counted.size();
}

TEST_F(RefusalLimitTest, ManySourcesShareOneBucketOnceTheTableIsFull) {
  // The table holds 4 sources with an allowance of 1 each. The first four sources write one entry
  // and hold 2 each. The other 96 sources' 288 refusals share the "*" bucket, which writes one
  // entry and holds 287. That makes 5 entries.
  SecurityAuditLog log(10000, limit(1, 4));
  // A separate limiter with the same limits is checked directly through admit and take_due,
  // without a log.
  RefusalLimiter limiter(limit(1, 4));
  for (int i = 0; i < 100; ++i) refuse(log, fmt::format("10.0.1.{}", i), 3);
  // Four sources tracked, each with one entry; every other source counted in one bucket.
  EXPECT_EQ(kinds(log).size(), 5u);
  fake_now += std::chrono::seconds(1);
  const auto counted = kinds(log);
  EXPECT_EQ(std::count(counted.begin(), counted.end(), R"({"RefusalsHeld":{"held":287,"source":"*"}})"), 1);
  EXPECT_EQ(std::count(counted.begin(), counted.end(), R"({"RefusalsHeld":{"held":2,"source":"10.0.1.0"}})"), 1);

  // The limiter's own table stays at its bound, and is emptied of idle sources.
  for (int i = 0; i < 100; ++i) limiter.admit(fmt::format("10.0.2.{}", i), fake_now);
  EXPECT_EQ(limiter.tracked_sources(), 5u);  // four and the shared bucket
  fake_now += std::chrono::seconds(1);
  std::vector<HeldRefusals> due;
  // In that second the four tracked sources were admitted once each and held nothing, so only the
  // shared bucket has a count. Once taken, every idle entry is dropped from the table.
  limiter.take_due(fake_now, due);
  EXPECT_EQ(due.size(), 1u);
  EXPECT_EQ(limiter.tracked_sources(), 0u);
}

// Refusals in order: a source and how many times in a row it is refused.
using RefusalRun = std::vector<std::pair<std::string, int>>;

std::string flood_source(int i) { return fmt::format("10.1.{}.{}", i / 256, i % 256); }

// `count` sources, each refused `times` in a row, one source after another.
RefusalRun one_after_another(int count, int times) {
  RefusalRun run;
  for (int i = 0; i < count; ++i) run.emplace_back(flood_source(i), times);
  return run;
}

// The same refusals round by round: each source once a round, `times` rounds.
RefusalRun round_by_round(int count, int times) {
  RefusalRun run;
  for (int round = 0; round < times; ++round) {
    for (int i = 0; i < count; ++i) run.emplace_back(flood_source(i), 1);
  }
  return run;
}

// What one second of `run` writes, and the counts that come out for it.
std::pair<std::uint64_t, std::map<std::string, std::uint64_t>> one_second_of(RefusalLimiter& limiter,
                                                                             const RefusalRun& run) {
  std::uint64_t written = 0;
  for (const auto& [source, times] : run) {
    for (int i = 0; i < times; ++i) written += limiter.admit(source, fake_now) ? 1 : 0;
  }
  fake_now += std::chrono::seconds(1);
  std::vector<HeldRefusals> due;
  limiter.take_due(fake_now, due);
  std::map<std::string, std::uint64_t> held;
  for (const auto& d : due) held[d.source] += d.held;
  EXPECT_EQ(held.size(), due.size()) << "one count per source";
  return {written, std::move(held)};
}

// Case one: 600 sources refused 150 times each, in turn, with allowances of 100 per source and 500
// in total. The first five write 100 each and keep their own count of 50, and the other 595
// sources all go to "*". In the fifth case, a writes 2 and b writes 2, then c writes 1 to reach
// the total of 5. c's other 2 go to "*", while a's 3 and b's 1 are their own counts because they
// had already used their allowances.
TEST_F(RefusalLimitTest, AllSourcesTogetherGetATotalAllowanceAndFewSummaries) {
  struct Case {
    const char* name;
    std::uint64_t per_second;
    std::uint64_t total;
    std::size_t max_sources;
    RefusalRun run;
    std::uint64_t written;
    std::map<std::string, std::uint64_t> held;
  };
  const Case cases[] = {
      {"many sources one after another: the first five write their own allowance and keep their own counts", 100,
       500, 4096, one_after_another(600, 150), 500,
       {{"10.1.0.0", 50}, {"10.1.0.1", 50}, {"10.1.0.2", 50}, {"10.1.0.3", 50}, {"10.1.0.4", 50},
        {"*", 595 * 150}}},
      {"many sources round by round: none uses up its own allowance, all held share one count", 100, 500, 4096,
       round_by_round(600, 150), 500, {{"*", 600 * 150 - 500}}},
      {"one source under the total keeps its own allowance and count", 2, 500, 4096, {{"a", 5}}, 2, {{"a", 3}}},
      {"a total below one source's allowance", 100, 3, 4096, {{"a", 10}}, 3, {{"*", 7}}},
      {"a source that used up its own allowance before the total ran out keeps its own count", 2, 5, 4096,
       {{"a", 4}, {"b", 2}, {"c", 3}, {"a", 1}, {"b", 1}}, 5, {{"a", 3}, {"b", 1}, {"*", 2}}},
      {"a full table and the total: later sources are not added, only counted", 1, 3, 2,
       {{"s0", 1}, {"s1", 1}, {"s2", 1}, {"s3", 1}, {"s4", 1}, {"s0", 1}}, 3, {{"s0", 1}, {"*", 2}}},
      {"no allowance per source: no source has a count of its own", 0, 500, 4096, {{"a", 3}, {"b", 2}}, 0,
       {{"*", 5}}},
      {"no total allowance", 100, 0, 4096, {{"a", 3}, {"b", 2}}, 0, {{"*", 5}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RefusalLimiter limiter(RefusalLimit{
        .per_second = c.per_second, .total_per_second = c.total, .max_sources = c.max_sources, .now = &read_fake_now});
    const auto [written, held] = one_second_of(limiter, c.run);
    EXPECT_EQ(written, c.written);
    EXPECT_EQ(held, c.held);
    // The table stays within its bound plus the shared bucket.
    EXPECT_LE(limiter.tracked_sources(), c.max_sources + 1);
    // The next second has a fresh total.
    EXPECT_EQ(one_second_of(limiter, {{"z", 1}}).first, std::min<std::uint64_t>({1, c.per_second, c.total}));
  }
}

TEST_F(RefusalLimitTest, SummariesASecondStayBelowTheTotalOverTheAllowancePlusOne) {
  // 4,200 sources, each past its own allowance of 2: only the 250 that wrote
  // theirs before the total of 500 ran out have counts of their own.
  RefusalLimiter limiter(RefusalLimit{.per_second = 2, .total_per_second = 500, .now = &read_fake_now});
  // The first 250 sources write 2 each, reaching 500, and hold 3 each. The remaining 3,950 sources
  // hold all 5 of their refusals in "*". That gives 251 counts each second.
  for (int second = 0; second < 3; ++second) {
    const auto [written, held] = one_second_of(limiter, one_after_another(4200, 5));
    EXPECT_EQ(written, 500u);
    EXPECT_EQ(held.size(), 500u / 2 + 1);
    EXPECT_EQ(held.at("*"), (4200u - 250) * 5);
    // Across repeated seconds the table stays bounded at 4,097 entries instead of growing with the
    // flood.
    EXPECT_LE(limiter.tracked_sources(), 4097u);
  }
}

// The total of 3 holds over any 1000 ms window, and the per-source allowance of 100 never comes
// into play. a's three at 900 ms fill the window, so b is refused at 1000 and 1899. At 1900 a's
// entries have left the window, so three more are written and the fourth is refused. That leaves 3
// held for the shared bucket.
TEST_F(RefusalLimitTest, TheTotalHoldsInAnyOneSecondNotOnlyInEachSecondOfTheClock) {
  // A burst just before the clock's second turns leaves no room just after.
  RefusalLimiter limiter(RefusalLimit{.per_second = 100, .total_per_second = 3, .now = &read_fake_now});
  const auto at = [](int ms) { return fake_now + std::chrono::milliseconds(ms); };
  std::string written;
  const std::pair<std::string_view, int> refusals[] = {{"a", 900},  {"a", 900},  {"a", 900},  {"b", 1000},
                                                        {"b", 1899}, {"b", 1900}, {"b", 1900}, {"b", 1900},
                                                        {"b", 1900}};
  for (const auto& [source, ms] : refusals) written += limiter.admit(source, at(ms)) ? '+' : '-';
  EXPECT_EQ(written, "+++--+++-");
  std::vector<HeldRefusals> due;
  limiter.take_due(at(2000), due);
  ASSERT_EQ(due.size(), 1u);
  EXPECT_EQ((std::pair{due[0].source, due[0].held}), (std::pair{std::string(kOtherSources), std::uint64_t{3}}));
}

// a admitted at the later instant uses its allowance of 1 and one of the total 2. The earlier
// reading counts in that same second: a is refused and held under its own name, b takes the last
// of the total, and c is held under "*".
TEST_F(RefusalLimitTest, AClockReadingThatArrivesLateCountsInTheNewestSecond) {
  // Writers read the clock before they take the log's mutex: one that read it
  // just before a second began may come in after one that read it just after.
  RefusalLimiter limiter(RefusalLimit{.per_second = 1, .total_per_second = 2, .now = &read_fake_now});
  const auto before = fake_now + std::chrono::milliseconds(999);
  const auto after = fake_now + std::chrono::seconds(1);
  EXPECT_TRUE(limiter.admit("a", after));
  EXPECT_FALSE(limiter.admit("a", before));  // a's allowance of the newer second is spent
  EXPECT_TRUE(limiter.admit("b", before));
  EXPECT_FALSE(limiter.admit("c", before));  // and so is the total
  std::vector<HeldRefusals> due;
  limiter.take_due(after + std::chrono::seconds(1), due);
  std::map<std::string, std::uint64_t> held;
  for (const auto& d : due) held[d.source] += d.held;
  EXPECT_EQ(held, (std::map<std::string, std::uint64_t>{{"a", 1}, {"*", 1}}));
}

// The test expects the default limits to write 500 refusal entries each second, with the other
// 89,500 of each second's 90,000 refusals going to "*".
TEST_F(RefusalLimitTest, AFloodFromManySourcesLeavesAnEarlierEntryInTheRing) {
  // The default ring and allowances: two seconds of 600 sources refused 150
  // times each write 1,000 refusal entries and two counts, so the entry made
  // before is still kept.
  SecurityAuditLog log(1024, RefusalLimit{.now = &read_fake_now});
  log.record_audit_event(audit_events::DefenseAction("t-1", "Quarantine(192.0.2.1)"), AuditSeverity::Warn,
                         AuditCategory::DefenseEngine);
  for (int second = 0; second < 2; ++second) {
    for (const auto& [source, times] : round_by_round(600, 150)) refuse(log, source, times);
    fake_now += std::chrono::seconds(1);
  }
  const auto entries = kinds(log);
  // 1 + 2 × 501 = 1,003 entries fit in the ring of 1,024, so the earlier DefenseAction is still
  // kept.
  ASSERT_EQ(entries.size(), 1u + 2 * (500 + 1));
  EXPECT_EQ(entries.front(), R"x({"DefenseAction":{"action":"Quarantine(192.0.2.1)","threat_id":"t-1"}})x");
  EXPECT_EQ(std::count(entries.begin(), entries.end(), R"({"RefusalsHeld":{"held":89500,"source":"*"}})"), 2);
}

}  // namespace
}  // namespace corvelin::core

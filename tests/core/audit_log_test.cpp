#include "core/observability/audit_log.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <limits>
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
    const auto expected_seq = co_await log.latest_audit_seq() + 1;
    log.record_audit_event(BaselineObservation{static_cast<double>(expected_seq)}, AuditSeverity::Warn,
                           AuditCategory::ThreatDetection);
  }
}

void record_n(SecurityAuditLog& log, int n) { run_here(record_each(log, n)); }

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

Seqs range(std::uint64_t first, std::uint64_t last) {
  Seqs out;
  for (auto s = first; s <= last; ++s) out.push_back(s);
  return out;
}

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
    EXPECT_EQ(log->capacity(), c.capacity);
    record_n(*log, c.records);
    EXPECT_EQ(run_here(log->latest_audit_seq()), static_cast<std::uint64_t>(c.records));
    EXPECT_EQ(seqs_of(run_here(log->query_audit_events(0, 100000))), c.kept);
  }
}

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
  auto key = [](WallTime t) { return std::pair(t.secs, t.nanos); };
  EXPECT_LE(key(before), key(e.timestamp));
  EXPECT_LE(key(e.timestamp), key(after));
}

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
  std::thread read_thread([&] { read_ok = run_here(reader(log)); });
  std::vector<std::thread> writers;
  for (int id = 0; id < kWriters; ++id) writers.emplace_back(writer, log, id);
  for (auto& w : writers) w.join();
  read_thread.join();
  EXPECT_TRUE(read_ok);

  const auto entries = run_here(log->query_audit_events(0, kTotal + 10));
  ASSERT_EQ(entries.size(), kTotal);
  std::set<std::pair<std::string, std::string>> seen;
  std::vector<int> next_of_writer(kWriters, 0);
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const auto& e = entries[i];
    EXPECT_EQ(e.seq, i + 1);
    const auto& event = std::get<audit_events::GateRejection>(e.event);
    seen.emplace(event.method, event.origin);
    // Each writer's own entries keep the order it recorded them in.
    EXPECT_EQ(event.origin, std::to_string(next_of_writer[std::stoi(event.method)]++));
  }
  EXPECT_EQ(seen.size(), kTotal);
  EXPECT_EQ(run_here(log->latest_audit_seq()), kTotal);
}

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
RefusalClock::time_point read_fake_now() { return fake_now; }

class RefusalLimitTest : public ::testing::Test {
 protected:
  RefusalLimitTest() { fake_now = RefusalClock::time_point{std::chrono::hours(1)}; }

  static RefusalLimit limit(std::uint64_t per_second, std::size_t max_sources = 4096) {
    return RefusalLimit{.per_second = per_second, .max_sources = max_sources, .now = &read_fake_now};
  }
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
  std::set<std::string> counts(counted.begin() + 5, counted.end());
  EXPECT_EQ(counts, (std::set<std::string>{R"({"RefusalsHeld":{"held":58,"source":"10.0.0.1"}})",
                                           R"({"RefusalsHeld":{"held":1,"source":"10.0.0.2"}})"}));
  // Written once: a later read adds nothing, and the new second has a fresh allowance.
  EXPECT_EQ(kinds(log).size(), counted.size());
  refuse(log, "10.0.0.1", 2);
  EXPECT_EQ(kinds(log).size(), counted.size() + 2);

  // A flood that goes on second after second still has each second's count written.
  fake_now += std::chrono::seconds(1);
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
  SecurityAuditLog log(10000, limit(1, 4));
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
  limiter.take_due(fake_now, due);
  EXPECT_EQ(due.size(), 1u);
  EXPECT_EQ(limiter.tracked_sources(), 0u);
}

}  // namespace
}  // namespace corvelin::core

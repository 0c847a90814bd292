#include "server/ipc/zarn/session_registry.hpp"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <new>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/eventually.hpp"
#include "support/log_capture.hpp"
#include "support/scoped_env.hpp"
#include "support/task_runner.hpp"

namespace corvelin::ipc::zarn {
namespace {

using namespace std::chrono_literals;

class SessionRegistryTest : public ::testing::Test {
 protected:
  template <class T>
  T run(Task<T> task) {
    return runner_.run(std::move(task));
  }

  std::optional<SessionEntry> lookup(const std::string& id) { return run(lookup_session(*registry_, id)); }
  std::size_t size() { return run(count()); }
  Task<std::size_t> count() { co_return (co_await registry_->read())->size(); }

  corvelin::testing::LogCapture logs_{"corvelin=debug"};
  corvelin::testing::TaskRunner runner_;
  std::shared_ptr<SessionRegistry> registry_ = make_session_registry();
};

TEST_F(SessionRegistryTest, RegistrationReplacesAWholeEntry) {
  HandshakeKey key{};
  key.fill(0x11);
  run(register_session(*registry_, "s1", key));
  SessionKeys agreed;
  agreed.bytes.fill(0x22);
  run(record_session_keys(*registry_, "s1", agreed, CipherSuite::ChaCha20Poly1305));
  auto first = lookup("s1");
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->handshake_key, key);
  EXPECT_EQ(first->session_keys, agreed);
  EXPECT_EQ(first->cipher, CipherSuite::ChaCha20Poly1305);

  run(register_session(*registry_, "s1", std::nullopt));
  auto second = lookup("s1");
  ASSERT_TRUE(second.has_value());
  EXPECT_FALSE(second->handshake_key.has_value());
  EXPECT_FALSE(second->session_keys.has_value());
  EXPECT_EQ(second->cipher, CipherSuite::Null);
  EXPECT_GE(second->created, first->created);
  EXPECT_EQ(size(), 1u);

  // Keys for a session that is gone change nothing and add nothing.
  run(record_session_keys(*registry_, "gone", agreed, CipherSuite::ChaCha20Poly1305));
  EXPECT_FALSE(lookup("gone").has_value());
  EXPECT_TRUE(logs_.lines().empty());
}

bool all_zero(const std::uint8_t* bytes, std::size_t n) {
  return std::all_of(bytes, bytes + n, [](std::uint8_t b) { return b == 0; });
}

TEST_F(SessionRegistryTest, KeyMaterialIsWipedWhenAnEntryIsReplacedOrDestroyed) {
  HandshakeKey key{};
  key.fill(0x11);
  SessionKeys agreed;
  agreed.bytes.fill(0x22);
  run(register_session(*registry_, "s1", key));
  run(record_session_keys(*registry_, "s1", agreed, CipherSuite::ChaCha20Poly1305));
  // A replacement keeps the map's node, so the old entry's bytes stay in view.
  const std::uint8_t* old_key = nullptr;
  const std::uint8_t* old_keys = nullptr;
  run([&]() -> Task<void> {
    auto map = co_await registry_->write();
    auto& entry = map->at("s1");
    old_key = entry.handshake_key->data();
    old_keys = entry.session_keys->bytes.data();
  }());
  run(register_session(*registry_, "s1", std::nullopt));
  // The empty optionals that took their place may carry any bytes, but not
  // the keys.
  EXPECT_FALSE(std::equal(key.begin(), key.end(), old_key));
  EXPECT_FALSE(std::equal(agreed.bytes.begin(), agreed.bytes.end(), old_keys));

  // Removal, by eviction or sweep, and every copy handed out end in the
  // entry's destructor.
  alignas(SessionEntry) unsigned char storage[sizeof(SessionEntry)];
  auto* entry = new (storage) SessionEntry;
  entry->handshake_key = key;
  entry->session_keys = agreed;
  const std::uint8_t* held_key = entry->handshake_key->data();
  const std::uint8_t* held_keys = entry->session_keys->bytes.data();
  entry->~SessionEntry();
  EXPECT_TRUE(all_zero(held_key, kKeyLen));
  EXPECT_TRUE(all_zero(held_keys, 2 * kKeyLen));
}

TEST_F(SessionRegistryTest, EvictionLogsForEveryConnectionThatHadASession) {
  const std::uint64_t s1 = run(register_session(*registry_, "s1", std::nullopt));
  run(register_session(*registry_, "s2", std::nullopt));
  auto check = session_check(registry_);
  EXPECT_TRUE(run(check("s1")));
  EXPECT_FALSE(run(check("S1")));  // ids compare byte for byte

  run(evict_connection_session(*registry_, std::nullopt, 0));  // no handshake: nothing at all
  EXPECT_TRUE(logs_.lines().empty());
  run(evict_connection_session(*registry_, "s1", s1));
  run(evict_connection_session(*registry_, "s1", s1));  // already gone: logged all the same
  EXPECT_FALSE(run(check("s1")));
  EXPECT_TRUE(run(check("s2")));
  EXPECT_EQ(logs_.messages("DEBUG", "corvelin::ipc::server"),
            (std::vector<std::string>{"Session s1 evicted on connection close", "Session s1 evicted on connection close"}));
}

TEST_F(SessionRegistryTest, AConnectionRemovesOnlyTheEntryItRegistered) {
  // A provider handed two connections the same id: the later registration
  // replaced the earlier one's entry, and the earlier connection ending must
  // not take the later one's session with it.
  const std::uint64_t first = run(register_session(*registry_, "shared", std::nullopt));
  const std::uint64_t second = run(register_session(*registry_, "shared", std::nullopt));
  EXPECT_NE(first, second);
  EXPECT_NE(first, 0u);
  auto check = session_check(registry_);
  run(evict_connection_session(*registry_, "shared", first));
  EXPECT_TRUE(run(check("shared")));
  run(evict_connection_session(*registry_, "shared", second));
  EXPECT_FALSE(run(check("shared")));
  EXPECT_EQ(logs_.messages("DEBUG", "corvelin::ipc::server").size(), 2u);
}

TEST_F(SessionRegistryTest, SweepRemovesEntriesAtLeastAsOldAsTheTtl) {
  run(register_session(*registry_, "old", std::nullopt));
  const auto created = lookup("old")->created;
  run(register_session(*registry_, "young", std::nullopt));

  // Nothing old enough: no line at all.
  EXPECT_EQ(run(sweep_expired_sessions_at(*registry_, 60s, created + 59s)), 0u);
  EXPECT_TRUE(logs_.lines().empty());
  // An instant before an entry's creation counts as age zero, not as a huge age.
  EXPECT_EQ(run(sweep_expired_sessions_at(*registry_, 60s, created - 1h)), 0u);

  // Exactly the ttl old is old enough; "young" was created a moment later.
  EXPECT_EQ(run(sweep_expired_sessions_at(*registry_, 60s, created + 60s)), 1u);
  EXPECT_FALSE(lookup("old").has_value());
  EXPECT_EQ(logs_.messages("INFO", "corvelin::ipc::transport::negotiate"),
            std::vector<std::string>{"Session TTL sweep: evicted 1 expired sessions"});

  // A ttl of 0 removes everything present.
  EXPECT_EQ(run(sweep_expired_sessions(*registry_, 0s)), 1u);
  EXPECT_EQ(size(), 0u);
}

TEST_F(SessionRegistryTest, SweepTaskSleepsFirstThenReportsWhatIsLeft) {
  run(register_session(*registry_, "a", std::nullopt));
  run(register_session(*registry_, "b", std::nullopt));
  auto sweep = rt::spawn_joinable(runner_.runtime().executor(), run_session_sweep(1s, 0s, registry_), "session sweep");
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(size(), 2u);  // the first pass comes one period after the start
  ASSERT_TRUE(corvelin::testing::eventually([&] { return !logs_.messages("DEBUG", "corvelin::ipc").empty(); }));
  EXPECT_EQ(logs_.messages("INFO", "corvelin::ipc::transport::negotiate"),
            std::vector<std::string>{"Session TTL sweep: evicted 2 expired sessions"});
  EXPECT_EQ(logs_.messages("DEBUG", "corvelin::ipc"), std::vector<std::string>{"session sweep complete active=0"});
  sweep.cancel();
}

TEST(SweepSettings, ReadsWholeSecondsWithTheDefaultsForAnythingElse) {
  corvelin::testing::ScopedEnv ttl("CORVELIN_SESSION_TTL");
  corvelin::testing::ScopedEnv period("CORVELIN_SESSION_SWEEP");
  struct Case {
    const char* value;
    std::int64_t ttl;
    std::int64_t period;
  };
  const Case cases[] = {
      {nullptr, 3600, 300},
      {"+60", 60, 60},
      {"60s", 3600, 300},
      {" 60", 3600, 300},
      {"-1", 3600, 300},
      {"", 3600, 300},
      {"+", 3600, 300},
      {"18446744073709551616", 3600, 300},  // one above the largest u64
      {"0", 0, 1},                          // a pause of 0 would spin: one second instead
  };
  for (const auto& c : cases) {
    ttl.set(c.value);
    period.set(c.value);
    const auto s = SweepSettings::from_env();
    EXPECT_EQ(s.ttl.count(), c.ttl) << (c.value ? c.value : "<unset>");
    EXPECT_EQ(s.period.count(), c.period) << (c.value ? c.value : "<unset>");
  }
  // The largest u64 is valid; it is capped where the clock ends.
  ttl.set("18446744073709551615");
  EXPECT_GT(SweepSettings::from_env().ttl, std::chrono::hours(24 * 365 * 100));
}

}  // namespace
}  // namespace corvelin::ipc::zarn

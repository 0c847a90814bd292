/*
 * Keeps the process's session entries in a lock-guarded map that negotiation, connection close and
 * a periodic TTL sweep all share. Each registration takes a number unique in the process, so a
 * closing connection removes only the entry it registered itself. Lookups hand out copies made
 * under the read lock, while key records, evictions and sweeps take the write lock. The TTL and
 * the sweep period come from environment settings clamped to what the clock can hold.
 */
#include "server/ipc/zarn/session_registry.hpp"

#include <algorithm>
#include <atomic>
#include <limits>
#include <utility>

#include "common/crypto.hpp"
#include "common/env_setting.hpp"
#include "common/log.hpp"
#include "common/runtime.hpp"
#include "common/log_text.hpp"
#include "common/log_targets.hpp"

namespace corvelin::ipc::zarn {
namespace {

// The longest span the monotonic clock can hold, in whole seconds: a larger
// setting would overflow the clock's arithmetic.
constexpr std::uint64_t kMaxSeconds =
    static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(SessionClock::duration::max()).count());

std::chrono::seconds seconds_setting(const char* name, std::uint64_t fallback) {
  const auto value = env::unsigned_setting<std::uint64_t>(name, fallback);
  // A setting above kMaxSeconds, such as 2^64-1, is cut to kMaxSeconds before it becomes a seconds
  // value.
  return std::chrono::seconds(static_cast<std::chrono::seconds::rep>(std::min(value, kMaxSeconds)));
}

// Shared by every registry of the process; the first number is 1.
std::atomic<std::uint64_t> next_registration{1};

}  // namespace

std::string_view cipher_suite_name(CipherSuite cipher) {
  switch (cipher) {
    case CipherSuite::HmacPlain:
      return "hmac-plain";
    case CipherSuite::ChaCha20Poly1305:
      return "chacha20-poly1305";
    case CipherSuite::Null:
      break;
  }
  // A value outside the enumerators also leaves the switch and is named null.
  return "null";
}

SessionEntry& SessionEntry::operator=(const SessionEntry& other) {
  // Without this check, wipe() would zero this entry's keys before copying them from itself,
  // leaving only zeros.
  if (this == &other) return *this;
  // Assigning an empty optional would drop the old key without touching it.
  wipe();
  handshake_key = other.handshake_key;
  created = other.created;
  session_keys = other.session_keys;
  cipher = other.cipher;
  registration = other.registration;
  return *this;
}

void SessionEntry::wipe() {
  if (handshake_key) crypto::wipe(*handshake_key);
  if (session_keys) crypto::wipe(session_keys->bytes);
}

std::shared_ptr<SessionRegistry> make_session_registry() {
  return std::make_shared<SessionRegistry>(std::in_place);
}

Task<std::uint64_t> register_session(SessionRegistry& registry, std::string session_id,
                                     std::optional<HandshakeKey> handshake_key) {
  // The number is taken before the lock, so numbers are unique but need not follow the order in
  // which entries reach the map.
  const std::uint64_t registration = next_registration.fetch_add(1, std::memory_order_relaxed);
  auto map = co_await registry.write();
  SessionEntry entry;
  entry.handshake_key = handshake_key;
  entry.created = SessionClock::now();
  entry.registration = registration;
  // A second registration under the same id replaces the first entry and its keys, and the id then
  // carries the new number.
  map->insert_or_assign(std::move(session_id), std::move(entry));
  co_return registration;
}

Task<std::optional<SessionEntry>> lookup_session(SessionRegistry& registry, std::string session_id) {
  auto map = co_await registry.read();
  const auto it = map->find(session_id);
  if (it == map->end()) co_return std::nullopt;
  // The entry is copied out under the read lock, so once this returns the caller holds the key
  // material in its own copy and holds no lock.
  co_return it->second;
}

Task<void> record_session_keys(SessionRegistry& registry, std::string session_id, SessionKeys keys,
                               CipherSuite cipher) {
  auto map = co_await registry.write();
  const auto it = map->find(session_id);
  // An id no longer registered, for example one swept after its lookup, is left alone and no error
  // is given.
  if (it == map->end()) co_return;
  it->second.session_keys = keys;
  it->second.cipher = cipher;
}

Task<void> evict_connection_session(SessionRegistry& registry, std::optional<std::string> session_id,
                                    std::uint64_t registration) {
  if (!session_id) co_return;
  {
    auto map = co_await registry.write();
    const auto it = map->find(*session_id);
    if (it != map->end() && it->second.registration == registration) map->erase(it);
  }
  // The debug line is logged whether or not an entry was removed.
  LOG_DEBUG(kServerTarget, "Session {} evicted on connection close", log::peer_text(*session_id));
}

std::function<Task<bool>(std::string)> session_check(std::shared_ptr<SessionRegistry> registry) {
  return [registry = std::move(registry)](std::string session_id) -> Task<bool> {
    auto map = co_await registry->read();
    co_return map->contains(session_id);
  };
}

Task<std::size_t> sweep_expired_sessions(SessionRegistry& registry, std::chrono::seconds ttl) {
  // The instant is read before waiting for the lock, so an entry registered
  // while this pass waits is younger than the pass and stays.
  const auto now = SessionClock::now();
  co_return co_await sweep_expired_sessions_at(registry, ttl, now);
}

Task<std::size_t> sweep_expired_sessions_at(SessionRegistry& registry, std::chrono::seconds ttl,
                                            SessionClock::time_point now) {
  std::size_t removed = 0;
  {
    auto map = co_await registry.write();
    removed = std::erase_if(*map, [&](const auto& item) {
      const auto& created = item.second.created;
      // An entry stamped after `now` counts as age zero rather than as a negative age.
      const auto age = created > now ? SessionClock::duration::zero() : now - created;
      // With ttl 3600, an entry exactly 3600 seconds old is removed; with ttl 0, every entry not
      // newer than `now` is removed.
      return age >= ttl;
    });
  }
  if (removed > 0) LOG_INFO(kNegotiateTarget, "Session TTL sweep: evicted {} expired sessions", removed);
  co_return removed;
}

SweepSettings SweepSettings::from_env() {
  SweepSettings s;
  s.ttl = seconds_setting("CORVELIN_SESSION_TTL", 3600);
  // The defaults are a TTL of 3600 seconds and a sweep every 300 seconds. A period of 0 becomes 1
  // second, so the sweep loop never spins.
  s.period = std::max(seconds_setting("CORVELIN_SESSION_SWEEP", 300), std::chrono::seconds(1));
  return s;
}

Task<void> run_session_sweep(std::chrono::seconds period, std::chrono::seconds ttl,
                             std::shared_ptr<SessionRegistry> registry) {
  // The period is clamped again for callers that pass their own. The first sweep comes one period
  // after start, not at once.
  const auto pause = std::max(period, std::chrono::seconds(1));
  asio::steady_timer timer(co_await asio::this_coro::executor);
  while (true) {
    timer.expires_after(pause);
    co_await timer.async_wait(asio::use_awaitable);
    // A sweep that fails is logged and tried again at the next period.
    auto swept = co_await rt::survive(kIpcTarget, "session sweep", sweep_expired_sessions(*registry, ttl));
    // A failed sweep, or one that removed nothing, skips the count. The count is read under a
    // separate lock, so it may already include later registrations.
    if (swept.value_or(0) == 0) continue;
    std::size_t active = 0;
    {
      auto map = co_await registry->read();
      active = map->size();
    }
    LOG_DEBUG_F(kIpcTarget, log::fields(log::display("active", active)), "session sweep complete");
  }
}

}  // namespace corvelin::ipc::zarn

#pragma once
// The table of secure sessions by id, shared by the connection tasks, the
// negotiation and the sweep. Every access is one short map operation under
// the table's async reader-writer lock; readers get copies, never references
// into the map. Entries live until their connection ends, a sweep finds them
// too old, or a new registration under the same id replaces them.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "common/asio.hpp"
#include "common/async_rwlock.hpp"
#include "server/ipc/zarn/keys.hpp"

namespace corvelin::ipc::zarn {

// Ordered by code: the bond and floor checks compare codes.
enum class CipherSuite : std::uint8_t { Null = 0, HmacPlain = 1, ChaCha20Poly1305 = 2 };

// "null", "hmac-plain", "chacha20-poly1305".
std::string_view cipher_suite_name(CipherSuite cipher);

using SessionClock = std::chrono::steady_clock;

// Key material is wiped wherever an entry goes: replaced, removed, or a
// reader's copy dropped.
struct SessionEntry {
  std::optional<HandshakeKey> handshake_key;  // absent when FAMILY_SEED gave none
  SessionClock::time_point created;           // start of the time-to-live
  std::optional<SessionKeys> session_keys;    // the last negotiation's keys
  CipherSuite cipher = CipherSuite::Null;
  // Which registration put the entry here: a connection removes its session
  // only while the entry is still the one it registered.
  std::uint64_t registration = 0;

  SessionEntry() = default;
  SessionEntry(const SessionEntry&) = default;
  SessionEntry& operator=(const SessionEntry& other);
  ~SessionEntry() { wipe(); }

  void wipe();
};

using SessionMap = std::unordered_map<std::string, SessionEntry>;
// The map is guarded by the RwLocked's own lock.
using SessionRegistry = RwLocked<SessionMap>;

std::shared_ptr<SessionRegistry> make_session_registry();

// Stores a fresh entry (created now, no session keys, cipher Null), replacing
// whatever was under the id, and returns the entry's registration number
// (never 0, unique for the process's life).
Task<std::uint64_t> register_session(SessionRegistry& registry, std::string session_id,
                                     std::optional<HandshakeKey> handshake_key);

// A copy of the entry, under the read lock.
Task<std::optional<SessionEntry>> lookup_session(SessionRegistry& registry, std::string session_id);

// Sets the entry's keys and cipher when it is still there; nothing otherwise.
Task<void> record_session_keys(SessionRegistry& registry, std::string session_id, SessionKeys keys,
                               CipherSuite cipher);

// When the connection ran a handshake: removes its entry when that is still
// the one its `registration` put there (a provider may hand two connections
// the same id, and one closing must not end the other's session), and logs
// DEBUG "Session {} evicted on connection close" either way. Otherwise nothing.
Task<void> evict_connection_session(SessionRegistry& registry, std::optional<std::string> session_id,
                                    std::uint64_t registration);

// Whether a session with this id is registered right now: the token
// verifier's check of a connection token "zarn:<id>".
std::function<Task<bool>(std::string)> session_check(std::shared_ptr<SessionRegistry> registry);

// One pass: removes every entry at least `ttl` old at `now` (an entry
// created after `now` is of age zero) and returns how many it removed,
// logging INFO "Session TTL sweep: evicted {} expired sessions" when any.
Task<std::size_t> sweep_expired_sessions(SessionRegistry& registry, std::chrono::seconds ttl);
Task<std::size_t> sweep_expired_sessions_at(SessionRegistry& registry, std::chrono::seconds ttl,
                                            SessionClock::time_point now);

// CORVELIN_SESSION_TTL and CORVELIN_SESSION_SWEEP, each an unsigned decimal
// number of seconds (optional "+"); any other form gives the default after
// the WARN naming it. A pause of 0 becomes one second: passes never run back
// to back. Values beyond the clock's range are capped at it. Read once, at
// start (IpcSettings).
struct SweepSettings {
  std::chrono::seconds ttl{3600};
  std::chrono::seconds period{300};

  static SweepSettings from_env();
};

// Until cancelled: sleep `period`, sweep; after a pass that removed any,
// log DEBUG "session sweep complete" with active=<entries left>.
Task<void> run_session_sweep(std::chrono::seconds period, std::chrono::seconds ttl,
                             std::shared_ptr<SessionRegistry> registry);

}  // namespace corvelin::ipc::zarn

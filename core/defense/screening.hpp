#pragma once
// Screening answers allow, warn or block without acting on anything: a source
// by its quarantine record and, for HTTP activity, by the behavioural
// baseline (counting each screened request); a gossip entry by eight named
// checks. A source's screening waits for a baseline writer ahead of it, so
// that its verdict comes from the window as the writer left it.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/async_rwlock.hpp"
#include "common/json_write.hpp"
#include "core/defense/defense_engine.hpp"
#include "core/observability/metrics.hpp"
#include "core/records.hpp"
#include "core/threats/behavioral.hpp"

namespace corvelin::core {

// ---- sources ----

struct SourceScreening {
  ScreeningVerdict verdict = ScreeningVerdict::Allow;
  std::string reason;
  // The quarantine record's threat id for a block; empty otherwise.
  std::vector<std::string> threat_ids;
  // The HTTP deviations found; not empty exactly for a warn.
  std::vector<BehaviorDeviation> anomalies;
};

// Block for a quarantined source (matched exactly as written); allow when the
// engine is disabled or there is no HTTP sample; otherwise the sample's HTTP
// deviations from the baseline decide warn or allow, and only then are the
// verdict's counter and requests_screened raised, in that order. The HTTP
// screening reads the baseline under its read lock, waiting for it.
Task<SourceScreening> screen_source(const DefenseEngine& defense, RwLocked<BehavioralProfiler>& profiler,
                                    SecurityMetrics& metrics, const std::string& source,
                                    const std::optional<HttpObservation>& http);

// ---- gossip entries ----

inline constexpr std::array<std::string_view, 3> KNOWN_GOSSIP_TOPICS{"tower", "compute", "data"};
inline constexpr std::size_t MAX_GOSSIP_KEY_LEN = 256;     // bytes
inline constexpr unsigned MAX_GOSSIP_TTL = 16;             // hops
inline constexpr std::size_t MAX_GOSSIP_PAYLOAD = 16384;   // bytes of compact JSON
inline constexpr std::uint64_t MAX_GOSSIP_LIFETIME_SECS = 86400;

// One piece of metadata passed from gate to gate. An epoch of 0 is not set.
struct GossipEntry {
  std::string topic;
  std::string key;
  json::Json payload;  // null when absent
  std::string origin_gate;
  std::uint8_t ttl = 0;  // remaining hops
  std::uint64_t version = 0;
  std::uint64_t created_at_epoch = 0;  // seconds since the epoch
  std::uint64_t expires_at_epoch = 0;  // seconds since the epoch
};

// A failed check always has a detail; of the passed ones only freshness
// without an expiry carries one.
struct GossipCheck {
  std::string_view check;
  bool passed = true;
  std::optional<std::string> detail;
};

inline constexpr std::size_t kGossipCheckCount = 8;

struct GossipScreening {
  // topic_valid, key_format, origin_identity, ttl_valid, payload_size,
  // freshness, lifetime, quarantine: always all eight, in this order.
  std::array<GossipCheck, kGossipCheckCount> checks;
  ScreeningVerdict verdict = ScreeningVerdict::Allow;
  // "all checks passed", or the failed checks' details joined by "; ".
  std::string reason;
};

// Every check runs on its own; an identity or quarantine failure blocks, any
// other failure warns. `now_secs` is the wall clock in whole seconds.
GossipScreening screen_gossip_entry(const GossipEntry& entry, bool origin_quarantined, std::uint64_t now_secs);

}  // namespace corvelin::core

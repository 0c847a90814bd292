/*
 * Gives each source or gossip entry a verdict of allow, warn or block. A source is blocked when
 * the defense engine has a quarantine threat id for it. It is allowed when the engine is disabled
 * or no HTTP sample is given. Otherwise the sample's deviations from the profiler's baseline
 * decide, and only this path raises metrics. A gossip entry gets eight separate named checks, each
 * passing or failing, and decide folds them into one verdict plus a reason built from the failed
 * details.
 */
#include "core/defense/screening.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <utility>

#include "common/utf8.hpp"

namespace corvelin::core {
namespace {

constexpr std::string_view kNoThreats = "no threats detected for source";

SourceScreening verdict_only(ScreeningVerdict verdict, std::string reason) {
  SourceScreening out;
  out.verdict = verdict;
  out.reason = std::move(reason);
  return out;
}

GossipCheck pass_check(std::string_view name) { return GossipCheck{name, true, std::nullopt}; }
GossipCheck fail_check(std::string_view name, std::string detail) {
  return GossipCheck{name, false, std::move(detail)};
}

// Walks the text one decoded code point at a time and stops at the first control code point, so a
// key with an invalid byte sequence also fails key_format.
bool has_control_character(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size()) {
    const auto decoded = utf8::decode(text, i);
    if (!decoded) return true;  // not text at all; a parsed string never holds this
    if (utf8::is_control(decoded->cp)) return true;
    i += decoded->len;
  }
  return false;
}

GossipCheck check_topic(const std::string& topic) {
  if (std::ranges::find(KNOWN_GOSSIP_TOPICS, topic) != KNOWN_GOSSIP_TOPICS.end()) return pass_check("topic_valid");
  return fail_check("topic_valid", fmt::format("unknown topic: {}", topic));
}

GossipCheck check_key(const std::string& key) {
  constexpr std::string_view name = "key_format";
  if (key.empty()) return fail_check(name, "empty key");
  if (key.size() > MAX_GOSSIP_KEY_LEN) {
    return fail_check(name, fmt::format("key too long: {} > {}", key.size(), MAX_GOSSIP_KEY_LEN));
  }
  if (has_control_character(key)) return fail_check(name, "key contains control characters");
  return pass_check(name);
}

GossipCheck check_origin_identity(const std::string& origin_gate) {
  constexpr std::string_view name = "origin_identity";
  if (origin_gate.empty()) return fail_check(name, "empty origin_gate");
  // Rejects ".." anywhere and any '/', so "a..b" fails as well as "../x".
  if (origin_gate.find("..") != std::string::npos || origin_gate.find('/') != std::string::npos) {
    return fail_check(name, fmt::format("suspicious origin_gate: {}", origin_gate));
  }
  return pass_check(name);
}

// The ttl is widened to unsigned so that it is formatted as a number; for example, a ttl of 17
// fails with "TTL 17 exceeds max 16".
GossipCheck check_ttl(std::uint8_t ttl) {
  constexpr std::string_view name = "ttl_valid";
  if (ttl == 0) return fail_check(name, "TTL is zero (expired)");
  if (ttl > MAX_GOSSIP_TTL) {
    return fail_check(name, fmt::format("TTL {} exceeds max {}", unsigned{ttl}, MAX_GOSSIP_TTL));
  }
  return pass_check(name);
}

// Measured as the service writes the value, so the limit means the same
// bytes a peer would receive.
GossipCheck check_payload(const json::Json& payload) {
  const std::size_t size = json::to_compact(payload).size();
  if (size <= MAX_GOSSIP_PAYLOAD) return pass_check("payload_size");
  return fail_check("payload_size", fmt::format("payload {} bytes exceeds {} limit", size, MAX_GOSSIP_PAYLOAD));
}

// An expiry equal to now has already passed: with expires_at=100 and now=100 the check fails.
GossipCheck check_freshness(std::uint64_t expires_at, std::uint64_t now) {
  constexpr std::string_view name = "freshness";
  if (expires_at == 0) return GossipCheck{name, true, "no expiry set (locally injected)"};
  if (expires_at > now) return pass_check(name);
  return fail_check(name, fmt::format("entry expired: expires_at={} < now={}", expires_at, now));
}

// An expiry at or before creation counts as a lifetime of 0 and passes, instead of wrapping in
// unsigned subtraction; created 1000 and expiring 88401 gives 87401, which exceeds 86400 and
// fails.
GossipCheck check_lifetime(std::uint64_t created_at, std::uint64_t expires_at) {
  constexpr std::string_view name = "lifetime";
  if (created_at == 0 || expires_at == 0) return pass_check(name);
  const std::uint64_t lifetime = expires_at > created_at ? expires_at - created_at : 0;
  if (lifetime <= MAX_GOSSIP_LIFETIME_SECS) return pass_check(name);
  return fail_check(name, fmt::format("lifetime {}s exceeds {}s max", lifetime, MAX_GOSSIP_LIFETIME_SECS));
}

GossipCheck check_quarantine(const std::string& origin_gate, bool quarantined) {
  if (!quarantined) return pass_check("quarantine");
  return fail_check("quarantine", fmt::format("origin gate '{}' is quarantined", origin_gate));
}

// Failed checks in check order: their details joined by "; ". An identity
// or quarantine failure blocks; any other failure warns.
void decide(GossipScreening& screening) {
  bool any_failed = false;
  bool blocking = false;
  for (const auto& c : screening.checks) {
    if (c.passed) continue;
    if (any_failed) screening.reason += "; ";
    // A failed check with no detail adds its name instead, though every fail_check here supplies
    // one.
    screening.reason += c.detail ? std::string_view(*c.detail) : c.check;
    any_failed = true;
    // For example, a zero TTL plus a quarantined origin gives the reason "TTL is zero (expired);
    // origin gate 'x' is quarantined" and a Block verdict.
    blocking = blocking || c.check == "origin_identity" || c.check == "quarantine";
  }
  if (!any_failed) {
    screening.verdict = ScreeningVerdict::Allow;
    screening.reason = "all checks passed";
  } else {
    screening.verdict = blocking ? ScreeningVerdict::Block : ScreeningVerdict::Warn;
  }
}

}  // namespace

Task<SourceScreening> screen_source(const DefenseEngine& defense, RwLocked<BehavioralProfiler>& profiler,
                                    SecurityMetrics& metrics, const std::string& source,
                                    const std::optional<HttpObservation>& http) {
  // Quarantine is checked before enabled(), so a quarantined source is blocked even while the
  // engine is disabled.
  if (auto threat_id = defense.quarantine_threat_id(source)) {
    SourceScreening out = verdict_only(ScreeningVerdict::Block, "source is quarantined");
    out.threat_ids.push_back(std::move(*threat_id));
    co_return out;
  }
  if (!defense.enabled()) co_return verdict_only(ScreeningVerdict::Allow, "defense engine disabled \u2014 no advisory");
  if (!http) co_return verdict_only(ScreeningVerdict::Allow, std::string(kNoThreats));

  std::vector<BehaviorDeviation> anomalies;
  {
    // Behind a feed or a reset the window is not yet readable, and a verdict
    // without it would allow what the baseline warns of. The lock is nearly
    // always free, and trying it first costs no coroutine frame.
    auto baseline = profiler.try_read();
    // Suspends on the read lock only when try_read could not take it at once.
    if (!baseline) baseline.emplace(co_await profiler.read());
    // The baseline guard ends with this block, so the lock is released before any metric is
    // raised.
    anomalies = check_http_deviation(**baseline, *http);
  }
  // The verdict's counter first, then the screened total.
  if (anomalies.empty()) {
    metric_add(metrics.allows);
    metric_add(metrics.requests_screened);
    co_return verdict_only(ScreeningVerdict::Allow, std::string(kNoThreats));
  }
  metric_add(metrics.warns);
  metric_add(metrics.requests_screened);
  const std::size_t count = anomalies.size();
  SourceScreening out = verdict_only(
      ScreeningVerdict::Warn, fmt::format("{} HTTP anomal{} detected for source", count, count == 1 ? "y" : "ies"));
  out.anomalies = std::move(anomalies);
  co_return out;
}

GossipScreening screen_gossip_entry(const GossipEntry& entry, bool origin_quarantined, std::uint64_t now_secs) {
  GossipScreening screening;
  // Every check is built before decide runs, so a failure never skips a later check; the array's
  // order sets the order of the reason's parts.
  screening.checks = {
      check_topic(entry.topic),
      check_key(entry.key),
      check_origin_identity(entry.origin_gate),
      check_ttl(entry.ttl),
      check_payload(entry.payload),
      check_freshness(entry.expires_at_epoch, now_secs),
      check_lifetime(entry.created_at_epoch, entry.expires_at_epoch),
      check_quarantine(entry.origin_gate, origin_quarantined),
  };
  decide(screening);
  return screening;
}

}  // namespace corvelin::core

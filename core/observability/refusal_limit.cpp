#include "core/observability/refusal_limit.hpp"

#include <algorithm>
#include <iterator>

namespace corvelin::core {

std::int64_t RefusalLimiter::second_of(RefusalClock::time_point t) {
  return std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
}

RefusalClock::time_point RefusalLimiter::in_order(RefusalClock::time_point now) {
  // Callers read the clock before they take the audit log's mutex, so their
  // readings can arrive out of order. A late one counts as the newest seen:
  // taken as it is, it would start its second's windows afresh, and the
  // allowances of the newer second would be spent twice.
  if (now > latest_) latest_ = now;
  return latest_;
}

std::size_t RefusalLimiter::RecentWrites::within_second_of(RefusalClock::time_point now) {
  while (count > 0 && times[head] <= now - std::chrono::seconds(1)) {
    head = head + 1 == times.size() ? 0 : head + 1;
    --count;
  }
  return count;
}

void RefusalLimiter::RecentWrites::push(RefusalClock::time_point now, std::uint64_t bound) {
  if (count == times.size()) {
    // Grows only while the entries of the last second fill it, never past
    // the total allowance, so an allowance set very high costs nothing
    // until a flood uses it.
    const std::uint64_t wanted = std::max<std::size_t>(16, 2 * count);
    const auto grown = static_cast<std::size_t>(std::min(bound, wanted));
    std::vector<RefusalClock::time_point> larger;
    larger.reserve(grown);
    for (std::size_t i = 0; i < count; ++i) larger.push_back(times[(head + i) % times.size()]);
    larger.resize(grown);
    times = std::move(larger);
    head = 0;
  }
  times[(head + count) % times.size()] = now;
  ++count;
}

bool RefusalLimiter::admit(std::string_view source, RefusalClock::time_point now) {
  now = in_order(now);
  const std::int64_t second = second_of(now);
  if (recent_.within_second_of(now) >= limit_.total_per_second) {
    // Nothing more is written for now, so the source is only looked up: a
    // flood from ever new addresses adds nothing to the table.
    const auto it = sources_.find(std::string(source));
    hold(it == sources_.end() ? nullptr : &it->second, second);
    return false;
  }
  Window& window = window_of(source, second);
  if (window.second != second) {
    // A count held in an earlier second goes out with take_due, which the
    // audit log runs before every admission.
    window = Window{second, 0, 0};
  }
  if (window.written < limit_.per_second) {
    ++window.written;
    recent_.push(now, limit_.total_per_second);
    return true;
  }
  hold(&window, second);
  return false;
}

void RefusalLimiter::hold(Window* own, std::int64_t second) {
  // Only a source that wrote its whole allowance keeps a count of its own:
  // at most total_per_second / per_second sources a second can, so the
  // summaries stay few whatever the number of sources.
  const bool by_itself =
      own != nullptr && own->second == second && limit_.per_second > 0 && own->written >= limit_.per_second;
  Window& window =
      by_itself ? *own : sources_.try_emplace(std::string(kOtherSources), Window{second, 0, 0}).first->second;
  if (window.second != second) window = Window{second, 0, 0};
  ++window.held;
  if (held_since_ == INT64_MIN) held_since_ = second;
}

RefusalLimiter::Window& RefusalLimiter::window_of(std::string_view source, std::int64_t second) {
  // Heterogeneous lookup needs C++20's transparent unordered lookup, which
  // libstdc++ 12 lacks: one key copy per refusal.
  std::string key(source);
  if (auto it = sources_.find(key); it != sources_.end()) return it->second;
  if (sources_.size() >= limit_.max_sources) drop_idle(second);
  if (sources_.size() >= limit_.max_sources) key = kOtherSources;
  return sources_.try_emplace(std::move(key), Window{second, 0, 0}).first->second;
}

void RefusalLimiter::drop_idle(std::int64_t second) {
  // At most once a second: within one second every tracked source is busy.
  if (pruned_second_ == second) return;
  pruned_second_ = second;
  std::erase_if(sources_, [second](const auto& item) { return item.second.second < second && item.second.held == 0; });
}

void RefusalLimiter::take_due(RefusalClock::time_point now, std::vector<HeldRefusals>& out) {
  if (held_since_ == INT64_MIN) return;
  const std::int64_t second = second_of(in_order(now));
  if (held_since_ >= second) return;
  held_since_ = INT64_MIN;
  for (auto it = sources_.begin(); it != sources_.end();) {
    Window& window = it->second;
    if (window.second < second && window.held > 0) out.push_back(HeldRefusals{it->first, window.held});
    if (window.second >= second && window.held > 0) held_since_ = second;
    // A source from an earlier second is forgotten: its next refusal starts afresh.
    it = window.second < second ? sources_.erase(it) : std::next(it);
  }
}

}  // namespace corvelin::core

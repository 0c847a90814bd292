#include "core/observability/refusal_limit.hpp"

#include <iterator>

namespace corvelin::core {

std::int64_t RefusalLimiter::second_of(RefusalClock::time_point t) {
  return std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
}

bool RefusalLimiter::admit(std::string_view source, RefusalClock::time_point now) {
  const std::int64_t second = second_of(now);
  Window& window = window_of(source, second);
  if (window.second != second) {
    // A count held in an earlier second goes out with take_due, which the
    // audit log runs before every admission.
    window = Window{second, 0, 0};
  }
  if (window.written < limit_.per_second) {
    ++window.written;
    return true;
  }
  ++window.held;
  if (held_since_ == INT64_MIN) held_since_ = second;
  return false;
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
  const std::int64_t second = second_of(now);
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

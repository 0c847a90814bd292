#pragma once
// One family of writers that put a named member into a JSON object being
// built (replacing an earlier member of the same key), so every record of the
// core comes out with the same forms: floats null when not finite, times as
// {"nanos_since_epoch", "secs_since_epoch"}, durations as {"nanos", "secs"}.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json_error.hpp"
#include "common/json_write.hpp"
#include "common/wall_time.hpp"
#include "core/records.hpp"

namespace corvelin::core {

// A span of time as whole seconds and nanoseconds.
struct Duration {
  std::uint64_t secs = 0;
  std::uint32_t nanos = 0;

  friend bool operator==(const Duration&, const Duration&) = default;
};

// The time since the Unix epoch; zero for a time before it.
Duration duration_since_epoch(WallTime time);

void json_field_string(Json& obj, std::string_view key, std::string_view value);
void json_field_opt_string(Json& obj, std::string_view key, const std::optional<std::string>& value);
void json_field_u64(Json& obj, std::string_view key, std::uint64_t value);
void json_field_u32(Json& obj, std::string_view key, std::uint32_t value);
void json_field_f64(Json& obj, std::string_view key, double value);
void json_field_string_list(Json& obj, std::string_view key, const std::vector<std::string>& values);
std::expected<void, JsonError> json_field_time(Json& obj, std::string_view key, WallTime value);
std::expected<void, JsonError> json_field_opt_time(Json& obj, std::string_view key,
                                                   const std::optional<WallTime>& value);
void json_field_duration(Json& obj, std::string_view key, Duration value);
void json_field_baseline(Json& obj, std::string_view key, const std::optional<BaselineStats>& value);
void json_field_anomalies(Json& obj, const std::vector<BehaviorDeviation>& deviations);
void json_field_verdict(Json& obj, ScreeningVerdict verdict);

// A float as JSON: the number, or null when not finite.
Json f64_json(double value);

}  // namespace corvelin::core

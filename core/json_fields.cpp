/*
 * Writers that set one keyed member on a JSON object being built, overwriting any earlier value of
 * that key. Absent optionals and non-finite floats become null, and durations become {"nanos",
 * "secs"}. Times go through time_to_json, whose error is the only failure any of these report.
 */
#include "core/json_fields.hpp"

#include <cmath>

namespace corvelin::core {

Duration duration_since_epoch(WallTime time) {
  // A time before the epoch becomes a zero Duration, since Duration's fields are unsigned.
  if (time.before_epoch()) return {};
  return Duration{static_cast<std::uint64_t>(time.secs), time.nanos};
}

Json f64_json(double value) {
  // NaN and the infinities have no JSON number form, so they become null.
  if (!std::isfinite(value)) return nullptr;
  return value;
}

void json_field_string(Json& obj, std::string_view key, std::string_view value) {
  obj[std::string(key)] = std::string(value);
}

void json_field_opt_string(Json& obj, std::string_view key, const std::optional<std::string>& value) {
  if (value) {
    obj[std::string(key)] = *value;
  } else {
    obj[std::string(key)] = nullptr;
  }
}

void json_field_u64(Json& obj, std::string_view key, std::uint64_t value) { obj[std::string(key)] = value; }

void json_field_u32(Json& obj, std::string_view key, std::uint32_t value) { obj[std::string(key)] = value; }

void json_field_f64(Json& obj, std::string_view key, double value) { obj[std::string(key)] = f64_json(value); }

void json_field_string_list(Json& obj, std::string_view key, const std::vector<std::string>& values) {
  Json arr = Json::array();
  for (const auto& v : values) arr.push_back(v);
  obj[std::string(key)] = std::move(arr);
}

std::expected<void, JsonError> json_field_time(Json& obj, std::string_view key, WallTime value) {
  auto time = time_to_json(value);
  // On failure the key is left unwritten and the error is passed up.
  if (!time) return std::unexpected(std::move(time.error()));
  obj[std::string(key)] = std::move(*time);
  return {};
}

std::expected<void, JsonError> json_field_opt_time(Json& obj, std::string_view key,
                                                   const std::optional<WallTime>& value) {
  if (value) return json_field_time(obj, key, *value);
  // An absent time is written as null and cannot fail.
  obj[std::string(key)] = nullptr;
  return {};
}

void json_field_duration(Json& obj, std::string_view key, Duration value) {
  Json d = Json::object();
  d["nanos"] = value.nanos;
  d["secs"] = value.secs;
  obj[std::string(key)] = std::move(d);
}

void json_field_baseline(Json& obj, std::string_view key, const std::optional<BaselineStats>& value) {
  if (!value) {
    obj[std::string(key)] = nullptr;
    return;
  }
  Json stats = Json::object();
  // mean and std_dev each go through f64_json, so a NaN std_dev is null inside the object while
  // the object itself is still written.
  json_field_f64(stats, "mean", value->mean);
  json_field_f64(stats, "std_dev", value->std_dev);
  obj[std::string(key)] = std::move(stats);
}

void json_field_anomalies(Json& obj, const std::vector<BehaviorDeviation>& deviations) {
  obj["anomalies"] = deviations_to_json(deviations);
}

void json_field_verdict(Json& obj, ScreeningVerdict verdict) {
  obj["verdict"] = std::string(screening_verdict_name(verdict));
}

}  // namespace corvelin::core

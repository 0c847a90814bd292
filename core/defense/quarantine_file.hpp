#pragma once
// The quarantine map as it lives on disk: quarantine.json in the data
// directory, pretty JSON with the records' members in declared order. A write
// replaces the whole file atomically (a crash leaves the old file or the new
// one, never a torn one); a file that cannot be loaded is kept aside, never
// silently overwritten.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "common/io_error.hpp"
#include "common/json_error.hpp"
#include "common/wall_time.hpp"

namespace corvelin::core {

// One quarantined source.
struct QuarantineRecord {
  std::string source;  // the same text as the map key
  WallTime started_at;
  std::string reason;
  std::string threat_id;

  friend bool operator==(const QuarantineRecord&, const QuarantineRecord&) = default;
};

// Target text (compared as exact bytes) to its record.
using QuarantineMap = std::unordered_map<std::string, QuarantineRecord>;

inline constexpr std::string_view kQuarantineFileName = "quarantine.json";

// `data_dir` joined with "quarantine.json"; none when `data_dir` is empty.
std::optional<std::filesystem::path> quarantine_file_path(std::string_view data_dir);

// The file's text: two-space pretty JSON, records as {"source", "started_at":
// {"secs_since_epoch", "nanos_since_epoch"}, "reason", "threat_id"}, no final
// line break. Fails only for a start time before the Unix epoch.
std::expected<std::string, json::JsonError> quarantine_map_to_text(const QuarantineMap& map);

// Reads the file's text: one JSON object of records; a record may also be a
// four-element array of its values and a time a [secs, nanos] array; other
// members of a record are ignored.
std::expected<QuarantineMap, json::JsonError> quarantine_map_from_text(std::string_view text);

// The map stored at `path`, read once at start. A missing file gives an empty
// map silently. A file that cannot be read or parsed also gives an empty map,
// after a WARN naming it and the reason, and is renamed to
// "<path>.corrupt-<unix seconds>" so that the next write cannot destroy it.
// Temporary files left by writers of ended processes are removed.
QuarantineMap load_quarantine_file(const std::filesystem::path& path);

// The name "<path>.corrupt-<secs>" that a damaged file at `path` is moved to.
std::filesystem::path corrupt_file_path(const std::filesystem::path& path, std::int64_t unix_secs);

// Replaces the content of `path` with `text`: writes a temporary file in the
// same directory, flushes it to disk, renames it over `path` and flushes the
// directory. An existing file keeps its permission bits; a new one gets 0666
// before the umask. On failure the temporary file is removed and `path` is
// left as it was.
std::expected<void, IoError> replace_file_atomically(const std::filesystem::path& path, std::string_view text);

}  // namespace corvelin::core

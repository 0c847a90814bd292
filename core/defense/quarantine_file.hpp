#pragma once
// The quarantine map as it lives on disk: quarantine.json in the data
// directory, pretty JSON with the records' members in declared order. Reading
// changes nothing on disk and tells a file that cannot be read from one whose
// text is damaged. A write replaces the whole file atomically (a crash leaves
// the old file or the new one, never a torn one).
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/io_error.hpp"
#include "common/json_error.hpp"
#include "common/unique_fd.hpp"
#include "common/wall_time.hpp"
#include "core/core_error.hpp"
#include "core/kept_limits.hpp"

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
// The records of a map as they stand, shared with it rather than copied.
using QuarantineView = std::vector<std::shared_ptr<const QuarantineRecord>>;

inline constexpr std::string_view kQuarantineFileName = "quarantine.json";
// The file in the data directory that the process changing quarantine.json
// holds an exclusive advisory lock (flock) on.
inline constexpr std::string_view kQuarantineLockName = "quarantine.json.lock";

// `data_dir` joined with "quarantine.json"; none when `data_dir` is empty.
std::optional<std::filesystem::path> quarantine_file_path(std::string_view data_dir);

// The file's text: two-space pretty JSON, records as {"source", "started_at":
// {"secs_since_epoch", "nanos_since_epoch"}, "reason", "threat_id"}, no final
// line break. Fails only for a start time before the Unix epoch.
std::expected<std::string, json::JsonError> quarantine_map_to_text(const QuarantineMap& map);

// One record as its member of the file's outer object, without a
// separating comma; fails for a start time before the Unix epoch. A writer
// that rewrites the file on every change keeps these, so that each record
// is rendered only once.
std::expected<std::string, json::JsonError> quarantine_member_text(std::string_view target,
                                                                   const QuarantineRecord& record);

// The file's text from members made by quarantine_member_text, in file
// order, written over `out` (whose capacity a frequent writer keeps):
// `for_each(append)` calls append(member) once per record. Linear in the
// members' size.
template <class ForEach>
void quarantine_members_to_text(std::string& out, ForEach&& for_each) {
  out.assign(1, '{');
  bool first = true;
  for_each([&](std::string_view member) {
    if (!first) out.push_back(',');
    first = false;
    out.append(member);
  });
  out += first ? "}" : "\n}";
}

// The size of the text quarantine_members_to_text writes: "{}" when empty,
// otherwise "{", the members with a comma between two, and "\n}", which is
// two bytes plus each member's size and one byte beside it.
inline constexpr std::size_t kEmptyQuarantineTextBytes = 2;
constexpr std::size_t quarantine_member_cost(std::size_t member_bytes) { return member_bytes + 1; }

// What a member counts against the file's maximum: its cost with the start
// time written at its widest (seconds up to the largest a file may hold, 19
// digits, nanoseconds at 9), never less than its cost. It depends on the
// record's texts alone, so whether a change fits never turns on the clock's
// digits; the file as written is never larger.
std::size_t quarantine_member_bound(std::size_t member_bytes, WallTime started_at);

// Reads the file's text: one JSON object of records; a record may also be a
// four-element array of its values and a time a [secs, nanos] array; other
// members of a record are ignored. Each member of a record is given once; of
// two equal targets in the outer object the later is kept.
std::expected<QuarantineMap, json::JsonError> quarantine_map_from_text(std::string_view text);

// What a look at the file found, when it could be looked at: the map, or why
// its text is not a quarantine file (the map is then empty).
struct QuarantineLoad {
  QuarantineMap map;
  std::optional<json::JsonError> damage;
};

// Reads the file at `path` and changes nothing on disk. A missing file (or a
// parent that is not a directory) is an empty map; text that does not read
// as the file format is damage; any other failure to read (permission
// denied, EIO, EMFILE, ENOMEM, a directory in its place, ...) is the error.
std::expected<QuarantineLoad, IoError> load_quarantine_file(const std::filesystem::path& path);
// The same sorting of an outcome of reading the whole file, so that read
// failures a test cannot cause can be fed in.
std::expected<QuarantineLoad, IoError> quarantine_load_from(std::expected<std::string, IoError> read);

// The name "<path>.corrupt-<secs>" that a damaged file at `path` is moved to.
std::filesystem::path corrupt_file_path(const std::filesystem::path& path, std::int64_t unix_secs);

// Renames the file at `path` to the first free "<path>.corrupt-<secs>[.<n>]",
// never replacing an earlier copy; returns the name it now has.
std::expected<std::filesystem::path, IoError> move_aside(const std::filesystem::path& path);

// Removes the temporary files that writers of ended processes left beside
// `path` (a writer that dies between creating its file and renaming it).
void remove_stale_temp_files(const std::filesystem::path& path);

// Readies the directory of the quarantine file at `path` for the one process
// that may change it: creates the directory with its missing parents, takes
// an exclusive lock on "quarantine.json.lock" in it, held while the returned
// descriptor is open, and checks that a file can be created beside `path`
// (a write creates one). The lock file is opened read-only and never through
// a symbolic link; anything but a regular file there is an error. It is
// created 0600, one of this user's with another mode is set to 0600, and
// one another user owns is kept as it is, with a WARN; nothing else
// changes. The error names the directory; that of a lock held elsewhere
// names it from the root, with the setting that moves it.
std::expected<UniqueFd, CoreError> claim_data_dir(const std::filesystem::path& path);

// Replaces the content of `path` with `text`: writes a temporary file in the
// same directory, flushes it to disk, renames it over `path` and flushes the
// directory. An existing file keeps its permission bits; a new one gets 0666
// before the umask. On failure the temporary file is removed and `path` is
// left as it was.
std::expected<void, IoError> replace_file_atomically(const std::filesystem::path& path, std::string_view text);

}  // namespace corvelin::core

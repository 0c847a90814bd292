#include "core/defense/quarantine_file.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <utility>
#include <vector>

#include "common/json_read.hpp"
#include "common/json_write.hpp"
#include "common/log.hpp"
#include "common/log_targets.hpp"
#include "common/unique_fd.hpp"
#include "core/records.hpp"

namespace corvelin::core {
namespace {

using json::Json;
using json::JsonError;

constexpr std::string_view kRecordExpected = "struct QuarantineRecord";
constexpr std::string_view kTempMarker = ".tmp-";
// How many numbered names to try when "<path>.corrupt-<secs>" is taken.
constexpr int kCorruptNameAttempts = 100;

std::filesystem::path parent_or_dot(const std::filesystem::path& path) {
  auto parent = path.parent_path();
  return parent.empty() ? std::filesystem::path(".") : parent;
}

// `path` from the root, without "." and ".." steps; as it is when the
// working directory cannot be read.
std::filesystem::path absolute_path(const std::filesystem::path& path) {
  std::error_code ec;
  const auto absolute = std::filesystem::absolute(path, ec);
  if (ec) return path;
  auto normal = absolute.lexically_normal();
  // "/srv/data/." comes out as "/srv/data/".
  if (!normal.has_filename() && normal.has_relative_path()) normal = normal.parent_path();
  return normal;
}

// ---- text form ----

// One member of the outer object in the two-space pretty layout, written
// straight into `out` (no document is built, so a map of n records costs
// O(n)): the key, then the record's members in their declared order.
void append_record(std::string& out, std::string_view target, const QuarantineRecord& record) {
  out += "\n  ";
  json::append_string(out, target);
  out += ": {\n    \"source\": ";
  json::append_string(out, record.source);
  out += ",\n    \"started_at\": {\n      \"secs_since_epoch\": ";
  const fmt::format_int secs(record.started_at.secs);
  out.append(secs.data(), secs.size());
  out += ",\n      \"nanos_since_epoch\": ";
  const fmt::format_int nanos(record.started_at.nanos);
  out.append(nanos.data(), nanos.size());
  out += "\n    },\n    \"reason\": ";
  json::append_string(out, record.reason);
  out += ",\n    \"threat_id\": ";
  json::append_string(out, record.threat_id);
  out += "\n  }";
}

std::expected<std::string, JsonError> text_member(const Json& value) {
  auto text = json::as_string(value);
  if (!text) return std::unexpected(text.error());
  return **text;
}

std::expected<QuarantineRecord, JsonError> record_from_values(const Json& source, const Json& started_at,
                                                              const Json& reason, const Json& threat_id) {
  QuarantineRecord record;
  auto s = text_member(source);
  if (!s) return std::unexpected(s.error());
  record.source = std::move(*s);
  auto t = time_from_json(started_at);
  if (!t) return std::unexpected(t.error());
  record.started_at = *t;
  auto r = text_member(reason);
  if (!r) return std::unexpected(r.error());
  record.reason = std::move(*r);
  auto id = text_member(threat_id);
  if (!id) return std::unexpected(id.error());
  record.threat_id = std::move(*id);
  return record;
}

std::expected<QuarantineRecord, JsonError> record_from_json(const Json& value) {
  if (value.is_array()) {
    if (value.size() != 4) {
      return std::unexpected(json::invalid_length(value.size(), "struct QuarantineRecord with 4 elements"));
    }
    return record_from_values(value[0], value[1], value[2], value[3]);
  }
  if (!value.is_object()) return std::unexpected(json::invalid_type(value, kRecordExpected));
  static constexpr std::string_view kFields[] = {"source", "started_at", "reason", "threat_id"};
  const Json* members[4] = {};
  for (std::size_t i = 0; i < 4; ++i) {
    auto it = value.find(kFields[i]);
    if (it == value.end()) return std::unexpected(json::missing_field(kFields[i]));
    members[i] = &*it;
  }
  return record_from_values(*members[0], *members[1], *members[2], *members[3]);
}

// ---- file operations ----

// Only a regular file is read: opening a FIFO put at the path would wait for
// a writer forever, and a device could hand out bytes without end.
std::expected<std::string, IoError> read_whole_file(const std::filesystem::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  if (fd.get() < 0) return std::unexpected(IoError::from_errno(errno));
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return std::unexpected(IoError::from_errno(errno));
  if (S_ISDIR(info.st_mode)) return std::unexpected(IoError::from_errno(EISDIR));
  if (!S_ISREG(info.st_mode)) {
    return std::unexpected(IoError::custom(IoError::Kind::InvalidInput, "not a regular file"));
  }
  std::string text;
  char buf[16384];
  while (true) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n == 0) return text;
    if (n > 0) {
      text.append(buf, static_cast<std::size_t>(n));
    } else if (errno != EINTR) {
      return std::unexpected(IoError::from_errno(errno));
    }
  }
}

std::expected<void, IoError> write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n > 0) {
      text.remove_prefix(static_cast<std::size_t>(n));
    } else if (n == 0) {
      return std::unexpected(IoError::custom(IoError::Kind::WriteZero, "failed to write whole buffer"));
    } else if (errno != EINTR) {
      return std::unexpected(IoError::from_errno(errno));
    }
  }
  return {};
}

// Makes the rename itself durable. A file system that cannot flush a
// directory (EINVAL) has nothing more to flush.
std::expected<void, IoError> sync_directory(const std::filesystem::path& dir) {
  UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0) return std::unexpected(IoError::from_errno(errno));
  if (::fsync(fd.get()) != 0 && errno != EINVAL) return std::unexpected(IoError::from_errno(errno));
  return {};
}

// Opens a fresh temporary file beside `path`: "<path>.tmp-<pid>-<n>".
std::expected<std::pair<std::filesystem::path, int>, IoError> create_temp_beside(const std::filesystem::path& path) {
  static std::atomic<std::uint64_t> counter{0};
  while (true) {
    auto temp = path;
    temp += fmt::format("{}{}-{}", kTempMarker, ::getpid(), counter.fetch_add(1));
    const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0) return std::pair{std::move(temp), fd};
    if (errno != EEXIST) return std::unexpected(IoError::from_errno(errno));
  }
}

// Opens the lock file at `path`, creating it when absent. Read-only: flock
// needs no write access, and a descriptor open for writing would keep the
// data's file system from being remounted read-only while the server runs.
// Never through a symbolic link (the server would create or lock a file
// elsewhere) and without waiting (a FIFO there would wait for a writer);
// only a regular file is taken. Anyone who can open the file can hold its
// lock and keep the server from starting, so it is 0600 whatever the umask,
// and one of ours left wider by an earlier version is narrowed. One that
// another user owns is left as it is, whatever its mode: its owner can
// always open it, so it is named in a WARN.
std::expected<UniqueFd, IoError> open_lock_file(const std::filesystem::path& path) {
  const auto not_regular = [](std::string_view what) {
    return std::unexpected(IoError::custom(IoError::Kind::InvalidInput, std::string(what)));
  };
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
  if (!fd.valid()) {
    if (errno == ELOOP) return not_regular("a symbolic link, not a regular file");
    // A directory (O_CREAT refuses it) or a socket.
    if (errno == EISDIR || errno == ENXIO) return not_regular("not a regular file");
    return std::unexpected(IoError::from_errno(errno));
  }
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return std::unexpected(IoError::from_errno(errno));
  if (!S_ISREG(info.st_mode)) return not_regular("not a regular file");
  if (info.st_uid != ::geteuid()) {
    LOG_WARN(kDefenseTarget, "{} belongs to another user (uid {}), who can hold its lock and keep the server from "
                             "starting; remove it to have the server make its own",
             path.string(), info.st_uid);
    return fd;
  }
  if ((info.st_mode & 07777) != 0600 && ::fchmod(fd.get(), 0600) != 0) {
    return std::unexpected(IoError::from_errno(errno));
  }
  return fd;
}

// The process id in "<pid>-<n>", if it is one.
std::optional<pid_t> temp_owner(std::string_view rest) {
  pid_t pid = 0;
  auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), pid);
  if (ec != std::errc{} || end == rest.data() + rest.size() || *end != '-') return std::nullopt;
  return pid;
}

}  // namespace

std::optional<std::filesystem::path> quarantine_file_path(std::string_view data_dir) {
  if (data_dir.empty()) return std::nullopt;
  return std::filesystem::path(data_dir) / kQuarantineFileName;
}

std::expected<std::string, JsonError> quarantine_map_to_text(const QuarantineMap& map) {
  std::vector<std::string> members;
  members.reserve(map.size());
  for (const auto& [target, record] : map) {
    auto member = quarantine_member_text(target, record);
    if (!member) return std::unexpected(std::move(member.error()));
    members.push_back(std::move(*member));
  }
  std::string out;
  quarantine_members_to_text(out, [&members](auto&& append) {
    for (const auto& member : members) append(member);
  });
  return out;
}

std::expected<std::string, JsonError> quarantine_member_text(std::string_view target, const QuarantineRecord& record) {
  // Only a time that has a JSON form may be written; the error is the one
  // every writer of a time gives.
  if (record.started_at.before_epoch()) return std::unexpected(time_to_json(record.started_at).error());
  std::string out;
  append_record(out, target, record);
  return out;
}

std::expected<QuarantineMap, JsonError> quarantine_map_from_text(std::string_view text) {
  // A later entry for the same target replaces an earlier one; inside a
  // record every member is given once.
  auto doc = json::parse_strict(text, json::DuplicateKeys::OuterLastWins);
  if (!doc) return std::unexpected(doc.error());
  if (!(*doc)->is_object()) return std::unexpected(json::invalid_type(**doc, "a map"));
  QuarantineMap map;
  for (const auto& [target, value] : (*doc)->items()) {
    auto record = record_from_json(value);
    if (!record) return std::unexpected(record.error());
    map.insert_or_assign(target, std::move(*record));
  }
  return map;
}

std::filesystem::path corrupt_file_path(const std::filesystem::path& path, std::int64_t unix_secs) {
  auto out = path;
  out += fmt::format(".corrupt-{}", unix_secs);
  return out;
}

std::expected<QuarantineLoad, IoError> quarantine_load_from(std::expected<std::string, IoError> read) {
  if (!read) {
    const auto kind = read.error().kind();
    // Nothing there (or no directory to hold it): nothing was ever quarantined.
    if (kind == IoError::Kind::NotFound || kind == IoError::Kind::NotADirectory) return QuarantineLoad{};
    return std::unexpected(std::move(read.error()));
  }
  auto map = quarantine_map_from_text(*read);
  if (!map) return QuarantineLoad{{}, std::move(map.error())};
  return QuarantineLoad{std::move(*map), std::nullopt};
}

std::expected<QuarantineLoad, IoError> load_quarantine_file(const std::filesystem::path& path) {
  return quarantine_load_from(read_whole_file(path));
}

std::expected<std::filesystem::path, IoError> move_aside(const std::filesystem::path& path) {
  const auto first = corrupt_file_path(path, WallTime::now().secs);
  for (int n = 0; n < kCorruptNameAttempts; ++n) {
    auto target = first;
    if (n > 0) target += fmt::format(".{}", n);
    if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) return target;
    if (errno == EEXIST) continue;
    if (errno != EINVAL && errno != ENOSYS) return std::unexpected(IoError::from_errno(errno));
    // The file system cannot refuse to replace: check first, then rename.
    std::error_code ec;
    if (std::filesystem::exists(target, ec) || ec) continue;
    if (::rename(path.c_str(), target.c_str()) == 0) return target;
    return std::unexpected(IoError::from_errno(errno));
  }
  return std::unexpected(IoError::from_errno(EEXIST));
}

void remove_stale_temp_files(const std::filesystem::path& path) {
  const std::string prefix = path.filename().string() + std::string(kTempMarker);
  std::error_code ec;
  for (std::filesystem::directory_iterator it(parent_or_dot(path), ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!name.starts_with(prefix)) continue;
    const auto owner = temp_owner(std::string_view(name).substr(prefix.size()));
    if (!owner || *owner == ::getpid()) continue;
    if (::kill(*owner, 0) == 0 || errno != ESRCH) continue;
    std::error_code ignored;
    std::filesystem::remove(it->path(), ignored);
  }
}

std::expected<UniqueFd, CoreError> claim_data_dir(const std::filesystem::path& path) {
  const auto dir = parent_or_dot(path);
  auto unusable = [&dir](std::string_view what, const IoError& error) {
    return std::unexpected(
        CoreError::defense(fmt::format("cannot use data directory {}: {}: {}", dir.string(), what, error.display())));
  };
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return unusable("cannot create it", IoError::from_error_code(ec));
  const auto lock_path = dir / kQuarantineLockName;
  auto opened = open_lock_file(lock_path);
  if (!opened) return unusable(fmt::format("cannot open {}", lock_path.string()), opened.error());
  UniqueFd lock = std::move(*opened);
  while (::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK) {
      // Whoever reads this may not know where a relative directory was
      // taken from, nor which setting moves it.
      const auto absolute = absolute_path(dir);
      return std::unexpected(CoreError::defense(
          fmt::format("data directory {} is in use by another process (it holds the lock on {}); stop that process "
                      "or set CORVELIN_DATA_DIR to another directory",
                      absolute.string(), (absolute / kQuarantineLockName).string())));
    }
    return unusable(fmt::format("cannot lock {}", lock_path.string()), IoError::from_errno(errno));
  }
  auto probe = create_temp_beside(path);
  if (!probe) return unusable("cannot create a file in it", probe.error());
  ::close(probe->second);
  ::unlink(probe->first.c_str());
  return lock;
}

std::expected<void, IoError> replace_file_atomically(const std::filesystem::path& path, std::string_view text) {
  struct stat existing {};
  const bool keep_mode = ::stat(path.c_str(), &existing) == 0 && S_ISREG(existing.st_mode);
  auto created = create_temp_beside(path);
  if (!created) return std::unexpected(created.error());
  const auto& temp = created->first;
  UniqueFd fd(created->second);
  auto fail = [&](IoError error) {
    ::unlink(temp.c_str());
    return std::unexpected(std::move(error));
  };
  if (keep_mode && ::fchmod(fd.get(), existing.st_mode & 07777) != 0) return fail(IoError::from_errno(errno));
  if (auto written = write_all(fd.get(), text); !written) return fail(written.error());
  if (::fsync(fd.get()) != 0) return fail(IoError::from_errno(errno));
  if (!fd.close()) return fail(IoError::from_errno(errno));
  if (::rename(temp.c_str(), path.c_str()) != 0) return fail(IoError::from_errno(errno));
  return sync_directory(parent_or_dot(path));
}

}  // namespace corvelin::core

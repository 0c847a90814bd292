#pragma once
// The files a server puts on disk for its Unix sockets: how a socket path is
// read, and the record of which files this process created, so that shutdown
// removes a socket (or a file beside it) only while it is still the very file
// we made, never one another instance has put in its place.
#include <sys/types.h>

#include <ctime>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/asio.hpp"
#include "common/io_error.hpp"

namespace corvelin::ipc {

// Socket paths are plain text split at "/": empty and "." components are
// ignored (a leading "." of a relative path excepted), nothing is resolved.
// The directory part: "" for a single name, none for "" and "/".
std::optional<std::string_view> socket_path_parent(std::string_view path);
// The last component when it is a name; none for "", "/", "." or a path
// ending in "..". A trailing "/" or "." does not count.
std::optional<std::string_view> socket_path_file_name(std::string_view path);
// `dir` and `name` joined by one "/"; just `name` when `dir` is empty.
std::string join_socket_path(std::string_view dir, std::string_view name);

// Which file a path named at some moment, taken without following a final
// symbolic link: its device, inode and file type, and its status-change
// time. The inode number alone is not enough: a file that another instance
// creates after ours was unlinked may get the freed number. Its change time
// is then its own creation, later than ours. Nothing this process does to a
// socket or link it made changes that time once it is recorded (no chmod, no
// chown, no hard link), so our own file keeps matching.
struct FileIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  mode_t type = 0;
  timespec changed{};
  bool operator==(const FileIdentity& other) const {
    return device == other.device && inode == other.inode && type == other.type &&
           changed.tv_sec == other.changed.tv_sec && changed.tv_nsec == other.changed.tv_nsec;
  }
};

std::optional<FileIdentity> identity_of(const std::string& path);

// A file this process created, as it was right after the last change this
// process made to it.
struct OwnedFile {
  std::string path;
  FileIdentity identity;
};

// Records the file now at `path` as ours; none when nothing is there.
std::optional<OwnedFile> own_file(std::string path);

// Unlinks the file only while the path still names the same file. True when
// it was removed.
bool remove_if_still_ours(const OwnedFile& file);
// The same, telling apart a file that is gone or no longer ours (false) from
// one whose removal failed (the system's error).
std::expected<bool, IoError> remove_owned_file(const OwnedFile& file);

// Removes each file in order, one at a time on the blocking pool; every
// failure is ignored.
Task<void> remove_owned_files(std::vector<OwnedFile> files);

}  // namespace corvelin::ipc

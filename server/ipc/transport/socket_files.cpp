/*
 * Splits socket paths into components as plain text, and records and removes the files this
 * process created, by identity. components() feeds socket_path_parent and socket_path_file_name.
 * identity_of reads lstat into a FileIdentity, and own_file pairs that with the path.
 * remove_owned_file takes a fresh identity and unlinks only on a match, so removal needs an
 * earlier own_file for the same path. remove_owned_files runs each removal on the blocking pool,
 * awaiting one before starting the next.
 */
#include "server/ipc/transport/socket_files.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <exception>

#include "common/runtime.hpp"

namespace corvelin::ipc {
namespace {

struct Component {
  enum class Type { Root, CurDir, ParentDir, Normal } type;
  std::string_view text;
  // socket_path_parent cuts the original text at this offset, so repeated slashes inside the
  // parent are kept as written.
  std::size_t end;  // byte offset just past the component
};

// For "/run//x/./s.sock" this yields Root "/" (end 1), "run" (end 4), "x" (end 7) and "s.sock"
// (end 16). The empty component and the "." are dropped.
std::vector<Component> components(std::string_view path) {
  std::vector<Component> out;
  std::size_t i = 0;
  if (path.starts_with('/')) {
    out.push_back({Component::Type::Root, path.substr(0, 1), 1});
    i = 1;
  } else if (path == "." || path.starts_with("./")) {
    out.push_back({Component::Type::CurDir, path.substr(0, 1), 1});
    i = 1;
  }
  while (i < path.size()) {
    auto slash = path.find('/', i);
    if (slash == std::string_view::npos) slash = path.size();
    const auto text = path.substr(i, slash - i);
    if (!text.empty() && text != ".") {
      out.push_back({text == ".." ? Component::Type::ParentDir : Component::Type::Normal, text, slash});
    }
    i = slash + 1;
  }
  return out;
}

// The system functions take C strings: a path with a NUL byte would silently
// name a shorter one.
bool has_nul(std::string_view path) { return path.find('\0') != std::string_view::npos; }

}  // namespace

std::optional<std::string_view> socket_path_parent(std::string_view path) {
  const auto parts = components(path);
  if (parts.empty() || parts.back().type == Component::Type::Root) return std::nullopt;
  // The parent ends where the second-to-last component ends. "/run/x/s.sock" gives "/run/x",
  // "/s.sock" gives "/" (Root's end is 1), and a single name gives "".
  const std::size_t end = parts.size() > 1 ? parts[parts.size() - 2].end : 0;
  return path.substr(0, end);
}

std::optional<std::string_view> socket_path_file_name(std::string_view path) {
  const auto parts = components(path);
  // "a/.." ends in ParentDir and gives none. "a/b/" gives "b", because a trailing slash adds no
  // component.
  if (parts.empty() || parts.back().type != Component::Type::Normal) return std::nullopt;
  return parts.back().text;
}

std::string join_socket_path(std::string_view dir, std::string_view name) {
  std::string out(dir);
  if (!out.empty() && !out.ends_with('/')) out.push_back('/');
  out.append(name);
  return out;
}

std::optional<FileIdentity> identity_of(const std::string& path) {
  // A path containing NUL, as an abstract socket name does, is reported as naming nothing, so
  // own_file records nothing for it.
  if (has_nul(path)) return std::nullopt;
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  // Only the file-type bits of st_mode are kept. st_ctim is the status-change time that tells
  // apart a file which reused the inode number.
  return FileIdentity{st.st_dev, st.st_ino, static_cast<mode_t>(st.st_mode & S_IFMT), st.st_ctim};
}

std::optional<OwnedFile> own_file(std::string path) {
  auto identity = identity_of(path);
  if (!identity) return std::nullopt;
  return OwnedFile{std::move(path), *identity};
}

std::expected<bool, IoError> remove_owned_file(const OwnedFile& file) {
  // A file that is gone gives nullopt, which never equals the stored identity, so it reports
  // false.
  if (identity_of(file.path) != file.identity) return false;
  if (::unlink(file.path.c_str()) != 0) return std::unexpected(IoError::from_errno(errno));
  return true;
}

// A failed unlink is folded into false as well.
bool remove_if_still_ours(const OwnedFile& file) { return remove_owned_file(file).value_or(false); }

Task<void> remove_owned_files(std::vector<OwnedFile> files) {
  for (auto& file : files) {
    // A named callable: g++ 12 mishandles temporaries built inside co_await.
    auto remove = [file = std::move(file)] { return remove_if_still_ours(file); };
    try {
      co_await rt::spawn_blocking(std::move(remove));
    } catch (const std::exception&) {
      // A removal that could not even run leaves the file; the next start replaces it.
    }
  }
}

}  // namespace corvelin::ipc

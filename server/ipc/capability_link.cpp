#include "server/ipc/capability_link.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "common/log.hpp"
#include "common/log_targets.hpp"
#include "common/utf8.hpp"

namespace corvelin::ipc {
namespace {

constexpr std::string_view kLinkName = "security.sock";
constexpr std::string_view kFallbackTarget = "corvelin.sock";

}  // namespace

std::string capability_link_path(std::string_view socket_path) {
  return join_socket_path(socket_path_parent(socket_path).value_or(""), kLinkName);
}

std::string capability_link_target(std::string_view socket_path) {
  const auto name = socket_path_file_name(socket_path);
  return name ? utf8::to_lossy(*name) : std::string(kFallbackTarget);
}

std::expected<void, IoError> make_capability_link(std::string_view socket_path) {
  const std::string link = capability_link_path(socket_path);
  const std::string target = capability_link_target(socket_path);
  // The system functions take C strings: a NUL byte would silently name a
  // shorter path.
  if (link.find('\0') != std::string::npos || target.find('\0') != std::string::npos) {
    return std::unexpected(IoError::custom(IoError::Kind::InvalidInput, "file name contained an unexpected NUL byte"));
  }
  // Only an earlier link is replaced: a file or directory someone put under
  // that name is theirs, and the service runs without its link instead.
  if (const auto there = identity_of(link)) {
    if (there->type != S_IFLNK) {
      return std::unexpected(IoError::custom(
          IoError::Kind::AlreadyExists, fmt::format("{} exists and is not a symbolic link; it was left in place", link)));
    }
    ::unlink(link.c_str());
  }
  if (::symlink(target.c_str(), link.c_str()) != 0) return std::unexpected(IoError::from_errno(errno));
  return {};
}

std::optional<OwnedFile> create_capability_link(std::string_view socket_path) {
  if (auto made = make_capability_link(socket_path); !made) {
    LOG_WARN(kIpcTarget, "Failed to create capability symlink: {}", made.error().display());
    return std::nullopt;
  }
  LOG_INFO(kIpcTarget, "Capability symlink: security.sock -> {}", capability_link_target(socket_path));
  return own_file(capability_link_path(socket_path));
}

}  // namespace corvelin::ipc

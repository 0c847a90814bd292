#pragma once
// The "security.sock" capability link beside the JSON-RPC socket: the name
// under which clients look for this service, pointing at its socket. It is
// this service's own file, not part of a listener; shutdown removes it only
// while it is still the link we made.
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "common/io_error.hpp"
#include "server/ipc/transport/socket_files.hpp"

namespace corvelin::ipc {

// Where the capability link goes: beside the socket, or "security.sock" in the
// working directory when the path has no directory part at all.
std::string capability_link_path(std::string_view socket_path);
// What the link points at, relative so it resolves inside its own directory:
// the socket's file name (invalid UTF-8 replaced), else "corvelin.sock".
std::string capability_link_target(std::string_view socket_path);

// Replaces a symbolic link at the link path (or puts one where nothing is)
// with a fresh link to the socket's file name and logs the outcome; any other
// file there is left alone. A failure is only logged.
// The created link, when it was created.
std::optional<OwnedFile> create_capability_link(std::string_view socket_path);

// The link as create_capability_link makes it, without logging; the error the
// system gave when it could not be made.
std::expected<void, IoError> make_capability_link(std::string_view socket_path);

}  // namespace corvelin::ipc

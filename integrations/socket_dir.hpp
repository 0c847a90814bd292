#pragma once
// The directory in which the services of one host place their socket files,
// and the numeric user id its last fallback needs. Both read the environment
// afresh on every call and never fail: an unusable setting counts as unset.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace corvelin::integrations {

// TESSALINE_SOCKET_DIR verbatim (even empty); else XDG_RUNTIME_DIR + "/tessaline";
// else "/run/user/<uid>/tessaline". Not created, examined or normalised.
std::string resolve_socket_dir();

// The real user id: from /proc/self/status, else from the output of "id -u",
// else 1000. May start and wait for a child process, blocking the caller.
std::uint32_t current_uid();

// The real user id from the text of /proc/self/status: the second
// whitespace-separated piece of the first line that begins with "Uid:".
std::optional<std::uint32_t> uid_from_status(std::string_view status_text);

// The user id printed by "id -u" (found through PATH), or nothing when the
// command cannot be started or prints something else.
std::optional<std::uint32_t> uid_from_id_command();

}  // namespace corvelin::integrations

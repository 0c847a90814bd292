/*
 * Reads the IPC environment into IpcEnvConfig and derives the socket paths from it. from_env
 * refuses a family id together with the insecure switch before it resolves the socket directory.
 * default_socket_path names the JSON-RPC socket from that result, and binary_rpc_socket_path
 * places the binary socket beside any JSON-RPC path.
 */
#include "server/ipc/ipc_env.hpp"

#include <fmt/format.h>

#include "common/env.hpp"
#include "common/protocol.hpp"
#include "common/utf8.hpp"
#include "integrations/socket_dir.hpp"
#include "server/ipc/transport/socket_files.hpp"

namespace corvelin::ipc {
namespace {

std::optional<std::string> family_id_from_env() {
  auto value = env::var("FAMILY_ID");
  if (!value || value->empty() || *value == "default") return std::nullopt;
  return value;
}

// The name up to its last ".", or the whole name when the only "." is its
// first character or there is none.
std::string_view stem_of(std::string_view name) {
  const auto dot = name.rfind('.');
  // Examples: "corvelin.sock" gives "corvelin", "a.b.sock" gives "a.b", and ".hidden" stays whole.
  if (dot == std::string_view::npos || dot == 0) return name;
  return name.substr(0, dot);
}

}  // namespace

std::expected<IpcEnvConfig, TransportError> IpcEnvConfig::from_env() {
  auto family_id = family_id_from_env();
  const bool insecure = env::switch_on("TESSALINE_INSECURE");
  if (family_id && insecure) {
    return std::unexpected(
        TransportError::config("FAMILY_ID and TESSALINE_INSECURE=1 cannot both be set"));
  }
  return IpcEnvConfig{integrations::resolve_socket_dir(), std::move(family_id), insecure};
}

std::optional<std::string> default_socket_path(
    const std::expected<IpcEnvConfig, TransportError>& env) {
  if (!env) return std::nullopt;
  // Example: directory "/run/c" with family "f" gives "/run/c/corvelin-f.sock".
  if (env->family_id) return fmt::format("{}/corvelin-{}.sock", env->socket_dir, *env->family_id);
  return fmt::format("{}/corvelin.sock", env->socket_dir);
}

std::string binary_rpc_socket_path(std::string_view json_rpc_socket_path) {
  std::string_view stem = "corvelin";
  if (auto name = socket_path_file_name(json_rpc_socket_path)) {
    const auto candidate = stem_of(*name);
    // A stem that is not valid UTF-8 is replaced by "corvelin"; a path with no parent is joined
    // onto the empty string.
    if (utf8::is_valid(candidate)) stem = candidate;
  }
  return join_socket_path(socket_path_parent(json_rpc_socket_path).value_or(""),
                          fmt::format("{}.{}.sock", stem, BINARY_PROTOCOL_NAME));
}

}  // namespace corvelin::ipc

#pragma once
// The environment settings that shape the IPC layer (family id, insecure
// switch, socket directory), the guard that refuses a family id together with
// the insecure switch, and the paths of the JSON-RPC and binary RPC sockets.
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "server/ipc/transport/transport_error.hpp"

namespace corvelin::ipc {

struct IpcEnvConfig {
  std::string socket_dir;
  // FAMILY_ID as given, untrimmed; absent when unset, not UTF-8, empty or
  // exactly "default". Every reader of the family id takes it from here.
  std::optional<std::string> family_id;
  bool insecure = false;                 // TESSALINE_INSECURE is exactly "1"

  // Reads FAMILY_ID and TESSALINE_INSECURE; a family id with the insecure
  // switch on is a Config error, and then the socket directory is not resolved.
  static std::expected<IpcEnvConfig, TransportError> from_env();
};

// "<dir>/corvelin.sock", or "<dir>/corvelin-<family>.sock" with a family id;
// nothing when the environment was refused.
std::optional<std::string> default_socket_path(
    const std::expected<IpcEnvConfig, TransportError>& env);

// The binary RPC socket beside the JSON-RPC socket: "<stem>.binrpc.sock" in
// the same directory (the bare name when the path has no parent). The stem
// is "corvelin" when the path names no file or the stem is not UTF-8.
std::string binary_rpc_socket_path(std::string_view json_rpc_socket_path);

}  // namespace corvelin::ipc

#pragma once
// The IPC settings that callers meet: the auth mode of every connection, the
// deadline of a secure-session handshake, how long sessions live and how
// often they are swept, and the weakest cipher a negotiation agrees. Read
// once, at start, with the rest of the configuration; no connection reads
// the environment. A value of the wrong form gives the default, after one
// WARN naming the variable, its value and the default.
#include <cstdint>

#include "server/ipc/front/auth_mode.hpp"
#include "server/ipc/zarn/session_registry.hpp"

namespace corvelin::ipc {

struct IpcSettings {
  // CORVELIN_AUTH_MODE (parse_auth_mode).
  AuthMode auth_mode = AuthMode::Permissive;
  // CORVELIN_HANDSHAKE_DEADLINE: whole seconds a handshake may take; 0 times
  // out every handshake that has to wait (unlike the message deadlines, where
  // 0 is none).
  std::uint64_t handshake_deadline_secs = 30;
  // CORVELIN_SESSION_TTL and CORVELIN_SESSION_SWEEP.
  zarn::SweepSettings sessions;
  // CORVELIN_CIPHER_FLOOR: one of the cipher names parse_cipher_suite takes,
  // or "none" (the default): no floor.
  zarn::CipherSuite cipher_floor = zarn::CipherSuite::Null;

  static IpcSettings from_env();
};

}  // namespace corvelin::ipc

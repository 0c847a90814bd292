/*
 * Fills IpcSettings from the environment. Each value starts from a default-constructed IpcSettings
 * and is read through an env setting helper that is given a parser and, for the parsed settings,
 * the text naming the default.
 */
#include "server/ipc/front/ipc_settings.hpp"

#include <optional>
#include <string_view>

#include "common/env_setting.hpp"
#include "server/ipc/zarn/negotiate.hpp"

namespace corvelin::ipc {
namespace {

std::optional<zarn::CipherSuite> parse_cipher_floor(std::string_view text) {
  // "none" is the explicit no-floor value. Any other text that parse_cipher_suite maps to Null is
  // treated as malformed, so the default applies.
  if (text == "none") return zarn::CipherSuite::Null;
  const zarn::CipherSuite cipher = zarn::parse_cipher_suite(text);
  if (cipher == zarn::CipherSuite::Null) return std::nullopt;
  return cipher;
}

}  // namespace

IpcSettings IpcSettings::from_env() {
  const IpcSettings defaults;
  IpcSettings out;
  out.auth_mode =
      env::setting("CORVELIN_AUTH_MODE", defaults.auth_mode, parse_auth_mode, auth_mode_name(defaults.auth_mode));
  out.handshake_deadline_secs = env::unsigned_setting("CORVELIN_HANDSHAKE_DEADLINE", defaults.handshake_deadline_secs);
  out.sessions = zarn::SweepSettings::from_env();
  out.cipher_floor = env::setting("CORVELIN_CIPHER_FLOOR", defaults.cipher_floor, parse_cipher_floor, "none");
  return out;
}

}  // namespace corvelin::ipc

#include "server/ipc/front/auth_mode.hpp"

#include <string>

#include "common/ascii.hpp"
#include "common/env.hpp"

namespace corvelin::ipc {

AuthMode auth_mode_from_env() {
  const auto value = env::var("CORVELIN_AUTH_MODE");
  if (!value) return AuthMode::Permissive;
  // ASCII lower-casing decides the same as full Unicode lower-casing here: no
  // non-ASCII character lower-cases to a letter of the three words (the one
  // that becomes ASCII at all is the Kelvin sign, "k"), so any non-ASCII byte
  // keeps the value from matching either way. No trimming.
  const std::string lowered = ascii::to_lower(*value);
  if (lowered == "enforce" || lowered == "enforced" || lowered == "strict") return AuthMode::Enforced;
  return AuthMode::Permissive;
}

std::string_view auth_mode_name(AuthMode mode) { return mode == AuthMode::Enforced ? "enforced" : "permissive"; }

}  // namespace corvelin::ipc

#include "server/ipc/front/auth_mode.hpp"

#include <initializer_list>

#include "common/ascii.hpp"

namespace corvelin::ipc {

std::optional<AuthMode> parse_auth_mode(std::string_view text) {
  // ASCII lower-casing decides the same as full Unicode lower-casing here: no
  // non-ASCII character lower-cases to a letter of these words (the one that
  // becomes ASCII at all is the Kelvin sign, "k"), so any non-ASCII byte
  // keeps the value from matching either way. No trimming.
  for (const std::string_view word : {"enforce", "enforced", "strict"}) {
    if (ascii::iequals(text, word)) return AuthMode::Enforced;
  }
  if (ascii::iequals(text, "permissive")) return AuthMode::Permissive;
  return std::nullopt;
}

std::string_view auth_mode_name(AuthMode mode) { return mode == AuthMode::Enforced ? "enforced" : "permissive"; }

}  // namespace corvelin::ipc

#pragma once
// What the gate does with an unauthenticated remote call to a protected
// method, and how CORVELIN_AUTH_MODE names it.
#include <cstdint>
#include <optional>
#include <string_view>

namespace corvelin::ipc {

// Whether an unauthenticated remote call to a protected method is refused
// (Enforced) or only warned about (Permissive).
enum class AuthMode : std::uint8_t { Enforced, Permissive };

// Enforced for "enforce", "enforced" or "strict", Permissive for
// "permissive", in any letter case; nothing for any other text (blanks
// included). Read once, at start, with the other IPC settings (IpcSettings).
std::optional<AuthMode> parse_auth_mode(std::string_view text);

// "enforced" or "permissive", as the auth and gate methods report it.
std::string_view auth_mode_name(AuthMode mode);

}  // namespace corvelin::ipc

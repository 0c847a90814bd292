#pragma once
// What the gate does with an unauthenticated remote call to a protected
// method, as the environment sets it.
#include <cstdint>
#include <string_view>

namespace corvelin::ipc {

// Whether an unauthenticated remote call to a protected method is refused
// (Enforced) or only warned about (Permissive).
enum class AuthMode : std::uint8_t { Enforced, Permissive };

// Enforced when CORVELIN_AUTH_MODE, lower-cased, is "enforce", "enforced" or
// "strict"; Permissive otherwise (unset, empty, not UTF-8 included). Read once
// per connection, into its context, as the connection is accepted.
AuthMode auth_mode_from_env();

// "enforced" or "permissive", as the auth and gate methods report it.
std::string_view auth_mode_name(AuthMode mode);

}  // namespace corvelin::ipc

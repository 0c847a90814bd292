#pragma once
// The text a caller's source is looked up by in the quarantine map, shared
// by the call front and the method gate.
#include <string>
#include <string_view>

namespace corvelin::ipc {

// The peer's IP address without brackets or port, an IPv4-mapped IPv6
// address as its IPv4 form; for text that is not a bracketed address,
// everything before the first ':' (all of it when there is none).
std::string quarantine_key(std::string_view source);

}  // namespace corvelin::ipc

#pragma once
// The directory in which the services of one host place their socket files.
// It reads the environment afresh on every call and never fails: an unusable
// setting counts as unset.
#include <string>

namespace corvelin::integrations {

// TESSALINE_SOCKET_DIR verbatim (even empty); else XDG_RUNTIME_DIR + "/tessaline";
// else "/run/user/<uid>/tessaline" with the process's real user id. Not
// created, examined or normalised.
std::string resolve_socket_dir();

}  // namespace corvelin::integrations

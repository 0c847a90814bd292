#include "integrations/socket_dir.hpp"

#include <unistd.h>

#include "common/env.hpp"

namespace corvelin::integrations {

std::string resolve_socket_dir() {
  if (auto dir = env::var("TESSALINE_SOCKET_DIR")) return *dir;
  if (auto runtime = env::var("XDG_RUNTIME_DIR")) return *runtime + "/tessaline";
  // The real user id: getuid cannot fail, and nothing is read or run for it.
  return "/run/user/" + std::to_string(::getuid()) + "/tessaline";
}

}  // namespace corvelin::integrations

#pragma once
// What the JSON-RPC loop and its line handlers share: the framing a line came
// on, and what answering it came to.
#include <cstdint>
#include <optional>

#include "server/ipc/zarn/keys.hpp"

namespace corvelin::ipc {

// On the plain framing a negotiation that agrees keys upgrades the
// connection; once it reads sealed frames nothing changes its framing again.
enum class ConnectionFraming : std::uint8_t { Plain, Sealed };

struct LineOutcome {
  // False: no reply can be given, the connection must close.
  bool go_on = true;
  // Keys agreed on the plain framing: the connection reads and writes sealed
  // frames once this line's reply is out.
  std::optional<zarn::SessionKeys> upgrade;
};

}  // namespace corvelin::ipc

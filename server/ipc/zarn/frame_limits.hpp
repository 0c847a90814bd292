#pragma once
// What a secure-session frame (handshake or sealed) may hold, and the texts
// its frame errors give.
#include <cstddef>

#include "server/ipc/framing/length_prefixed.hpp"

namespace corvelin::ipc {

inline constexpr std::size_t kZarnMaxFrameBytes = 16 * 1024 * 1024;
inline constexpr FrameTexts kZarnFrameTexts{"ZARN frame too large: {}", "unexpected end of file", "early eof"};

}  // namespace corvelin::ipc

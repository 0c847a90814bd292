#pragma once
// What a binary RPC frame may hold, and the texts its frame errors give.
#include <cstddef>

#include "server/ipc/framing/length_prefixed.hpp"

namespace corvelin::ipc {

inline constexpr std::size_t kBinaryRpcMaxFrameBytes = 8 * 1024 * 1024;
inline constexpr FrameTexts kBinaryRpcFrameTexts{"frame size too big", "unexpected end of file", "early eof"};

}  // namespace corvelin::ipc

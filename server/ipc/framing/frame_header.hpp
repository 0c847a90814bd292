#pragma once
// The length in front of every length-prefixed frame: the payload's size as
// 4 bytes, most significant first. Every reader and writer of such frames
// goes through these two functions.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace corvelin::ipc {

inline constexpr std::size_t kFrameHeaderBytes = 4;

using FrameHeader = std::array<char, kFrameHeaderBytes>;

constexpr FrameHeader encode_frame_header(std::uint32_t length) {
  return {static_cast<char>(length >> 24), static_cast<char>(length >> 16), static_cast<char>(length >> 8),
          static_cast<char>(length)};
}

constexpr std::uint32_t decode_frame_header(std::span<const char, kFrameHeaderBytes> header) {
  std::uint32_t length = 0;
  for (const char byte : header) length = (length << 8) | static_cast<std::uint8_t>(byte);
  return length;
}

}  // namespace corvelin::ipc

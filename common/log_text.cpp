#include "common/log_text.hpp"

namespace corvelin::log {
namespace {

constexpr bool is_continuation(char byte) { return (static_cast<unsigned char>(byte) & 0xC0) == 0x80; }

}  // namespace

std::string capped_text(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return std::string(text);
  // Back off over continuation bytes so the cut never splits a sequence; a
  // run longer than any sequence is no UTF-8 and is cut where it stands.
  std::size_t cut = limit;
  for (std::size_t back = 0; back < 3 && cut > 0 && is_continuation(text[cut]); ++back) --cut;
  if (is_continuation(text[cut])) cut = limit;
  return fmt::format("{}… (cut, {} bytes)", text.substr(0, cut), text.size());
}

}  // namespace corvelin::log

// The quarantine file's text as it is read at start. What must hold: a map
// the reader accepts is written (or refused with a message, for a time the
// file cannot hold) and reads back equal; every refusal has a message.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/defense/quarantine_file.hpp"
#include "fuzz_check.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace corvelin;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto map = core::quarantine_map_from_text(text);
  if (!map) {
    FUZZ_CHECK(!map.error().message.empty());
    return 0;
  }
  auto written = core::quarantine_map_to_text(*map);
  if (!written) {
    FUZZ_CHECK(!written.error().message.empty());
    return 0;
  }
  auto again = core::quarantine_map_from_text(*written);
  FUZZ_CHECK(again.has_value());
  FUZZ_CHECK(*again == *map);
  return 0;
}

/*
 * Estimates the heap memory a parsed nlohmann value holds, for the message budget. Each string,
 * binary buffer, array and object map counts as one allocation, rounded as the anonymous helper
 * rounds it, plus what its items hold, counted recursively.
 */
#include "common/charged_value.hpp"

#include <algorithm>

#include "common/json_write.hpp"

namespace corvelin {

namespace {

// One allocation of `bytes`, as the allocator rounds it.
constexpr std::size_t allocated(std::size_t bytes) { return std::max<std::size_t>(32, (bytes + 8 + 15) & ~std::size_t{15}); }

}  // namespace

std::size_t memory_held(const nlohmann::json& value) {
  using json::Json;
  switch (value.type()) {
    case Json::value_t::string:
      return allocated(sizeof(Json::string_t)) + memory_held(value.get_ref<const Json::string_t&>());
    case Json::value_t::binary:
      return allocated(sizeof(Json::binary_t)) + value.get_ref<const Json::binary_t&>().capacity();
    case Json::value_t::array: {
      const auto& items = value.get_ref<const Json::array_t&>();
      // The element block counts every reserved slot, used or not, as one allocation of capacity
      // times the element size.
      std::size_t held = allocated(sizeof(Json::array_t)) + allocated(items.capacity() * sizeof(Json));
      for (const Json& item : items) held += memory_held(item);
      return held;
    }
    case Json::value_t::object: {
      std::size_t held = allocated(sizeof(Json::object_t));
      for (const auto& [key, member] : value.get_ref<const Json::object_t&>()) {
        // Each member counts a node of 32 bytes plus a key string and a value, then the key's and
        // the value's own memory.
        held += allocated(32 + sizeof(std::string) + sizeof(Json)) + memory_held(key) + memory_held(member);
      }
      return held;
    }
    // Null, boolean and number values live inside the Json object itself, so they hold nothing
    // beyond it.
    default:
      return 0;
  }
}

}  // namespace corvelin

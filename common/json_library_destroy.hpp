#pragma once
// Every value of the service's two JSON types goes without allocating, however
// it goes: the library's own destruction, replaced here, would first reserve
// a vector as large as the container inside a noexcept destructor, so any
// container let go once memory has run out (a reply's value, a record's, an
// initializer list's temporary, a value unwound) would end the process.
// Here the items are dismantled (json::dismantle, which allocates nothing)
// and the container freed. The one header that includes the library, so
// that no source instantiates the library's own destruction before this one
// is seen (common/json_write.hpp and the precompiled headers include it;
// tests/scripts/test_json_library_include.py keeps it so).
#include <iterator>
#include <memory>

#include <nlohmann/json.hpp>

namespace corvelin::json {
void dismantle(nlohmann::json& value) noexcept;
void dismantle(nlohmann::ordered_json& value) noexcept;
}  // namespace corvelin::json

namespace corvelin::json::library {

// Frees what `p`, made by the library's allocator, points to.
template <class T>
void free_made(T* p) {
  std::allocator<T> alloc;
  std::allocator_traits<std::allocator<T>>::destroy(alloc, p);
  std::allocator_traits<std::allocator<T>>::deallocate(alloc, p, 1);
}

// The held items are dismantled first, from the last, so that the container
// goes with nothing left in it to flatten.
template <class J>
void destroy_without_allocating(nlohmann::detail::value_t t, typename J::object_t* object,
                                typename J::array_t* array, typename J::string_t* string,
                                typename J::binary_t* binary) {
  using nlohmann::detail::value_t;
  // A value whose making failed (its storage could not be had) is typed but
  // holds nothing, and the library destroys it all the same.
  switch (t) {
    case value_t::object:
      if (object == nullptr) break;
      for (auto& member : *object) dismantle(member.second);
      free_made(object);
      break;
    case value_t::array:
      if (array == nullptr) break;
      for (auto it = array->rbegin(); it != array->rend(); ++it) dismantle(*it);
      free_made(array);
      break;
    case value_t::string:
      if (string != nullptr) free_made(string);
      break;
    case value_t::binary:
      if (binary != nullptr) free_made(binary);
      break;
    default:
      break;
  }
}

}  // namespace corvelin::json::library

template <>
inline void nlohmann::json::json_value::destroy(nlohmann::detail::value_t t) {
  corvelin::json::library::destroy_without_allocating<nlohmann::json>(t, object, array, string, binary);
}
template <>
inline void nlohmann::ordered_json::json_value::destroy(nlohmann::detail::value_t t) {
  corvelin::json::library::destroy_without_allocating<nlohmann::ordered_json>(t, object, array, string, binary);
}

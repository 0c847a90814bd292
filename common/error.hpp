#pragma once
// Conventions shared by every error type of the project: errors are values
// (std::expected), and each error type offers
//   std::string display() const;  // the fixed user-facing text
//   std::string debug() const;    // variant name and payload, as printed at exit
// Any such type can be formatted with fmt ("{}" gives the display text).
#include <concepts>
#include <expected>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace corvelin {

template <class T>
concept HasDisplay = requires(const T& t) {
  { t.display() } -> std::convertible_to<std::string>;
};

}  // namespace corvelin

template <corvelin::HasDisplay T>
struct fmt::formatter<T, char> : fmt::formatter<std::string_view, char> {
  template <class Ctx>
  auto format(const T& value, Ctx& ctx) const {
    return fmt::formatter<std::string_view, char>::format(value.display(), ctx);
  }
};

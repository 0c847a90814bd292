#pragma once
// Finds a checked-in sample file of the tests by its path below tests/,
// wherever the tests are built and run from.
#include <filesystem>
#include <string>
#include <string_view>

namespace corvelin::testing {

inline std::string fixture_path(std::string_view below_tests) {
  static const std::filesystem::path tests_dir = std::filesystem::path(__FILE__).parent_path().parent_path();
  return (tests_dir / below_tests).string();
}

}  // namespace corvelin::testing

#pragma once
// Finds a checked-in sample file of the tests by its path below tests/,
// wherever the tests are built and run from.
#include <filesystem>
#include <string>
#include <string_view>

namespace corvelin::testing {

// The build names the folder: __FILE__ is relative to the build directory when
// a compiler cache rewrites paths, and the tests run from another directory.
inline std::string fixture_path(std::string_view below_tests) {
  return (std::filesystem::path(CORVELIN_TESTS_DIR) / below_tests).string();
}

}  // namespace corvelin::testing

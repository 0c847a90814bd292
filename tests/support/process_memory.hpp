#pragma once
// What the test's own process holds in memory, from /proc/self.
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <string_view>

namespace corvelin::testing {

// Kibibytes of the process's resident memory ("VmRSS", or "VmHWM" for its
// peak since the last reset).
inline long memory_kib(std::string_view field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with(field) && line.size() > field.size() && line[field.size()] == ':') {
      return std::stol(line.substr(field.size() + 1));
    }
  }
  ADD_FAILURE() << "no " << field;
  return 0;
}

// Starts the peak ("VmHWM") again from what is resident now.
inline void reset_peak_memory() { std::ofstream("/proc/self/clear_refs") << "5"; }

}  // namespace corvelin::testing

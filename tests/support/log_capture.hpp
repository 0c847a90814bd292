#pragma once
// Installs the log facility for one test with the given filter and keeps the
// written lines instead of printing them; the facility is reset at the end.
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/log.hpp"

namespace corvelin::testing {

class LogCapture {
 public:
  explicit LogCapture(std::string_view filter = "corvelin_core=debug") {
    log::reset_for_tests();
    log::set_writer_for_tests([this](std::string_view line) {
      std::lock_guard lk(mutex_);
      lines_.emplace_back(line);
    });
    auto parsed = log::Filter::parse(filter);
    EXPECT_TRUE(parsed.has_value()) << filter;
    if (parsed) {
      EXPECT_TRUE(log::install(log::Settings{*parsed, false}));
    }
  }
  ~LogCapture() { log::reset_for_tests(); }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // A copy: the code under test may still be logging from other threads.
  std::vector<std::string> lines() const {
    std::lock_guard lk(mutex_);
    return lines_;
  }
  void clear() {
    std::lock_guard lk(mutex_);
    lines_.clear();
  }

  // The part of each line after the timestamp: "LEVEL target: message fields".
  std::vector<std::string> bodies() const {
    std::vector<std::string> out;
    for (const auto& l : lines()) {
      std::string_view v = l;
      const auto space = v.find(' ');
      v = space == std::string_view::npos ? v : v.substr(space + 1);
      while (v.starts_with(' ')) v.remove_prefix(1);
      if (v.ends_with('\n')) v.remove_suffix(1);
      out.emplace_back(v);
    }
    return out;
  }

  // The messages (with their fields) that `target` logged at `level`
  // ("DEBUG", "INFO", "WARN", "ERROR"), in order, without the line break.
  std::vector<std::string> messages(std::string_view level, std::string_view target) const {
    const std::string marker = fmt::format("{:>5} {}: ", level, target);
    std::vector<std::string> out;
    for (const auto& line : lines()) {
      const auto pos = line.find(marker);
      if (pos == std::string::npos) continue;
      std::string_view rest = std::string_view(line).substr(pos + marker.size());
      if (rest.ends_with('\n')) rest.remove_suffix(1);
      out.emplace_back(rest);
    }
    return out;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;  // guarded by mutex_
};

}  // namespace corvelin::testing

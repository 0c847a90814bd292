#pragma once
// Sets or unsets one environment variable for the scope of a test, then
// restores what was there before; or unsets several at once.
#include <cstdlib>
#include <deque>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>

namespace corvelin::testing {

class ScopedEnv {
 public:
  explicit ScopedEnv(const char* name) : name_(name) {
    if (const char* v = std::getenv(name)) saved_ = v;
  }
  ~ScopedEnv() {
    if (saved_) {
      ::setenv(name_, saved_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  // A null value unsets the variable.
  void set(const char* value) {
    if (value == nullptr) {
      ::unsetenv(name_);
    } else {
      ::setenv(name_, value, 1);
    }
  }
  void unset() { ::unsetenv(name_); }

 private:
  const char* name_;
  std::optional<std::string> saved_;
};

// Every variable named unset for the scope of a test, each restored after.
class UnsetEnv {
 public:
  explicit UnsetEnv(std::span<const char* const> names) {
    for (const char* name : names) saved_.emplace_back(name).unset();
  }

 private:
  std::deque<ScopedEnv> saved_;  // a deque: its elements never move
};

}  // namespace corvelin::testing

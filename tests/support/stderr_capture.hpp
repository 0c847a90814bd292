#pragma once
// Standard error redirected into a file that can be read while it fills, for
// the life of the object: what the code under test writes there (a task's
// failure report) without passing through the log.
#include <stdlib.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

namespace corvelin::testing {

class StderrCapture {
 public:
  StderrCapture() {
    char path[] = "/tmp/corvelin-stderr-XXXXXX";
    file_ = ::mkstemp(path);
    ::unlink(path);
    std::fflush(stderr);
    saved_ = ::dup(2);
    ::dup2(file_, 2);
  }
  ~StderrCapture() {
    std::fflush(stderr);
    ::dup2(saved_, 2);
    ::close(saved_);
    ::close(file_);
  }
  StderrCapture(const StderrCapture&) = delete;
  StderrCapture& operator=(const StderrCapture&) = delete;

  std::string text() const {
    std::string out;
    std::array<char, 4096> buf;
    off_t at = 0;
    for (ssize_t n; (n = ::pread(file_, buf.data(), buf.size(), at)) > 0; at += n) {
      out.append(buf.data(), static_cast<std::size_t>(n));
    }
    return out;
  }
  bool wait_for_text(const std::string& needle) const {
    for (int i = 0; i < 5000; ++i) {
      if (text().find(needle) != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
  }

 private:
  int file_ = -1;
  int saved_ = -1;
};

}  // namespace corvelin::testing

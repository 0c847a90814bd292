#pragma once
// One owner for a file descriptor: it is closed when its owner goes unless it
// was released or handed on by a move; it is never copied, so never closed twice.
#include <unistd.h>

#include <utility>

namespace corvelin {

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) noexcept : fd_(fd) {}
  ~UniqueFd() { reset(); }
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const noexcept { return fd_; }
  bool valid() const noexcept { return fd_ >= 0; }
  // The descriptor, which the caller now owns.
  int release() noexcept { return std::exchange(fd_, -1); }
  // Closes the descriptor held, if any, and holds `fd` instead. The close's
  // result is not seen: where it matters (a delayed write error), use close().
  void reset(int fd = -1) noexcept {
    if (const int old = std::exchange(fd_, fd); old >= 0) ::close(old);
  }
  // Closes now; false with errno set when the close failed or nothing was held.
  bool close() noexcept { return ::close(release()) == 0; }

 private:
  int fd_ = -1;
};

}  // namespace corvelin

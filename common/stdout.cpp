#include "common/stdout.hpp"

#include <cerrno>

#include <unistd.h>

namespace corvelin {

namespace {

// Zero when every byte went out, else the errno of the failed write.
int write_all(int fd, std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return EIO;  // no progress: give up rather than spin
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return 0;
}

}  // namespace

std::mutex& stdout_mutex() {
  static std::mutex m;
  return m;
}

bool write_stdout(std::string_view text) {
  int err = 0;
  {
    std::lock_guard lock(stdout_mutex());
    err = write_all(1, text);
  }
  errno = err;
  return err == 0;
}

bool write_stderr(std::string_view text) {
  const int err = write_all(2, text);
  errno = err;
  return err == 0;
}

}  // namespace corvelin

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

thread_local std::string* t_held = nullptr;

// Writes what the thread holds, then `text`; stdout_mutex() is held.
int write_held_then(std::string_view text) {
  int err = 0;
  if (t_held != nullptr && !t_held->empty()) {
    err = write_all(1, *t_held);
    t_held->clear();
  }
  if (err == 0) err = write_all(1, text);
  return err;
}

}  // namespace

void hold_stdout_in(std::string* held) noexcept { t_held = held; }

bool write_held_stdout() {
  if (t_held == nullptr || t_held->empty()) return true;
  return write_stdout({});
}

void write_held_stdout_at_stop() noexcept {
  if (t_held == nullptr || t_held->empty()) return;
  std::unique_lock lock(stdout_mutex(), std::try_to_lock);
  if (lock.owns_lock()) write_held_then({});
}

std::mutex& stdout_mutex() {
  static std::mutex m;
  return m;
}

bool write_stdout(std::string_view text) {
  int err = 0;
  {
    std::lock_guard lock(stdout_mutex());
    err = write_held_then(text);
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

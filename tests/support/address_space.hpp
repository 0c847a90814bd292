#pragma once
// Caps the test process's address space a little above what it maps now, so
// that what the code under test maps next (a thread's stack, the allocator's
// next arena or heap) fails as it would with memory exhausted. Meant for a
// child process of the test (a death test): the cap stays for its life.
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstddef>
#include <cstdlib>

namespace corvelin::testing {

// True once mappings past `room` more bytes fail.
inline bool cap_address_space(std::size_t room) {
  char statm[128] = {};
  const int fd = ::open("/proc/self/statm", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const ssize_t n = ::read(fd, statm, sizeof statm - 1);
  ::close(fd);
  if (n <= 0) return false;
  const rlim_t mapped = std::strtoull(statm, nullptr, 10) * static_cast<rlim_t>(::sysconf(_SC_PAGESIZE));
  const rlimit cap{mapped + room, mapped + room};
  return ::setrlimit(RLIMIT_AS, &cap) == 0;
}

}  // namespace corvelin::testing

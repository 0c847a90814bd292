#pragma once
// The least a durable replacement of a file can cost on this disk: write the
// bytes to a temporary file, fsync it, rename it over the target and fsync
// the directory. Benchmarks of durable changes print it beside their own
// figures, measured in the same directory and the same run.
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace corvelin::bench {

// One durable replacement of `path` by `bytes`; false when a step failed.
inline bool durable_replace(const std::filesystem::path& path, const std::string& bytes) {
  auto temp = path;
  temp += ".floor-tmp";
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return false;
  bool ok = ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
  ok = ::fsync(fd) == 0 && ok;
  ok = ::close(fd) == 0 && ok;
  ok = ok && ::rename(temp.c_str(), path.c_str()) == 0;
  const int dir = ::open(path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return false;
  ok = ::fsync(dir) == 0 && ok;
  return ::close(dir) == 0 && ok;
}

// `runs` durable replacements of a file of `size` bytes in `dir` (the file
// is removed afterwards): each one's time in microseconds, empty on failure.
// With `idle_before`, the thread sleeps that long before each one, as a
// server's writer waits out its caller's round trip between two changes: on
// a virtual machine a write that follows an idle moment can cost more than
// one that follows another write.
inline std::vector<double> durable_floor_us(const std::filesystem::path& dir, std::size_t size, int runs,
                                            std::chrono::microseconds idle_before = {}) {
  const auto path = dir / "durable-floor.json";
  const std::string bytes(size, 'x');
  std::vector<double> samples;
  samples.reserve(static_cast<std::size_t>(runs));
  for (int i = 0; i < runs; ++i) {
    if (idle_before.count() > 0) std::this_thread::sleep_for(idle_before);
    const auto start = std::chrono::steady_clock::now();
    if (!durable_replace(path, bytes)) return {};
    samples.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
  }
  std::error_code ignored;
  std::filesystem::remove(path, ignored);
  return samples;
}

}  // namespace corvelin::bench

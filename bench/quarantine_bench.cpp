// Cost of one quarantine change through the defense engine (map update,
// serialisation, temporary file, two flushes, rename) next to a bare
// write + fsync + rename of the same bytes, both in the same temporary
// directory and the same run. Prints the medians in microseconds.
//
// Usage: bench_quarantine_bench [runs] [records already quarantined]
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "common/text_forms.hpp"
#include "core/config.hpp"
#include "core/defense/defense_engine.hpp"
#include "core/defense/quarantine_file.hpp"

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;
using corvelin::core::Config;
using corvelin::core::DefenseEngine;
using corvelin::text::fixed_f64;

double median_us(std::vector<double> samples) {
  std::sort(samples.begin(), samples.end());
  const auto n = samples.size();
  return n % 2 == 1 ? samples[n / 2] : (samples[n / 2 - 1] + samples[n / 2]) / 2;
}

template <class F>
std::vector<double> time_runs(int runs, F&& f) {
  std::vector<double> out;
  out.reserve(static_cast<std::size_t>(runs));
  for (int i = 0; i < runs; ++i) {
    const auto start = Clock::now();
    f(i);
    out.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  return out;
}

bool bare_write(const fs::path& path, const std::string& text) {
  auto temp = path;
  temp += ".bare-tmp";
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return false;
  bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ok = ::fsync(fd) == 0 && ok;
  ok = ::close(fd) == 0 && ok;
  return ok && ::rename(temp.c_str(), path.c_str()) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 200;
  const int records = argc > 2 ? std::max(0, std::atoi(argv[2])) : 64;

  std::string tmpl = (fs::temp_directory_path() / "corvelin-qbench-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  const fs::path dir = tmpl;
  int status = 0;
  {
    Config config;
    config.service.data_dir = (dir / "engine").string();
    DefenseEngine engine(config);
    for (int i = 0; i < records; ++i) {
      engine.quarantine_manual(fmt::format("10.0.{}.{}:4000", i / 256, i % 256), "bench seed", "seed");
    }
    // The same target each run, so the map (and the file) keeps its size.
    const auto through_engine = time_runs(runs, [&](int i) {
      engine.quarantine_manual("192.0.2.1:443", "bench change", fmt::format("bench-{}", i));
    });

    const auto text = corvelin::core::quarantine_map_to_text(engine.quarantine_snapshot());
    fs::create_directories(dir / "bare");
    const auto bare_path = dir / "bare" / "quarantine.json";
    bool bare_ok = text.has_value();
    const auto bare = time_runs(runs, [&](int) { bare_ok = bare_ok && bare_write(bare_path, *text); });
    if (!bare_ok) {
      std::fprintf(stderr, "bare write failed\n");
      status = 1;
    }

    fmt::print("runs: {}, records: {}, file size: {} bytes\n", runs, records + 1, text ? text->size() : 0);
    fmt::print("engine quarantine change (median): {} us\n", fixed_f64(median_us(through_engine), 1));
    fmt::print("bare write+fsync+rename (median):  {} us\n", fixed_f64(median_us(bare), 1));
  }
  std::error_code ec;
  fs::remove_all(dir, ec);
  return status;
}

// Cost of quarantine changes through the core (map update, serialisation,
// temporary file, two flushes, rename), all in one run and one directory on
// the real disk, next to the floor of a bare write + fsync + rename +
// directory fsync of the same bytes:
//   1. one caller's change with 1,000 and with 16,000 records in the map
//      (the ratio shows whether a change is linear in the map's size);
//   2. 64 concurrent callers: durable changes per second and per file write;
//   3. one caller's change next to the floor;
//   4. a reader's is_quarantined p99, idle and while 32 callers quarantine
//      into a 16,000-record map.
//
// Usage: bench_quarantine_bench [directory on the disk to measure]
// (default $BENCH_DATA_DIR, else /var/tmp, which is on disk where /tmp may be
// memory; falls back to the system temporary directory).
//
// The reader shares the process's CPUs with the runtime's workers, so under
// load its p99 also counts the times it loses its CPU to them. With
// BENCH_READER_CPU=<n> (a CPU the process may use) the runtime is built on
// the other CPUs and the reader runs on CPU n alone: its p99 then shows only
// what it waits for in the engine.

#include <sched.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "bench/durable_floor.hpp"
#include "common/runtime.hpp"
#include "common/text_forms.hpp"
#include "core/config.hpp"
#include "core/corvelin.hpp"
#include "core/defense/quarantine_file.hpp"

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;
using corvelin::core::Config;
using corvelin::core::Corvelin;
using corvelin::core::LineageVerifier;
using corvelin::core::QuarantineMap;
using corvelin::core::QuarantineRecord;
using corvelin::text::fixed_f64;

double micros_since(Clock::time_point start) {
  return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

double percentile(std::vector<double> samples, double p) {
  if (samples.empty()) return 0;
  std::sort(samples.begin(), samples.end());
  const auto at = static_cast<std::size_t>(p * static_cast<double>(samples.size() - 1));
  return samples[at];
}

double median(std::vector<double> samples) { return percentile(std::move(samples), 0.5); }

std::string seed_target(int i) { return fmt::format("10.{}.{}.{}:4000", i / 65536, (i / 256) % 256, i % 256); }

// A data directory whose quarantine.json already holds `records` records, so
// that seeding costs one write whatever the engine does per change.
fs::path seeded_dir(const fs::path& root, const std::string& name, int records) {
  const auto dir = root / name;
  fs::create_directories(dir);
  QuarantineMap map;
  for (int i = 0; i < records; ++i) {
    const auto target = seed_target(i);
    map.emplace(target, QuarantineRecord{target, corvelin::WallTime::now(), "bench seed", "seed"});
  }
  const auto text = corvelin::core::quarantine_map_to_text(map);
  if (!text || !corvelin::core::replace_file_atomically(dir / "quarantine.json", *text)) {
    std::fprintf(stderr, "cannot seed %s\n", dir.c_str());
    std::exit(1);
  }
  return dir;
}

std::unique_ptr<Corvelin> core_in(const fs::path& data_dir) {
  Config config;
  config.service.data_dir = data_dir.string();
  config.skip_synthetic_baseline = true;
  return std::make_unique<Corvelin>(config, LineageVerifier::local());
}

corvelin::Task<void> one_change(const Corvelin& core, std::string target, int i) {
  co_await core.quarantine_source(target, "bench change", fmt::format("bench-{}", i));
}

// Sequential changes of one target by one caller: the median in microseconds.
double one_caller(corvelin::rt::Runtime& runtime, const Corvelin& core, int runs) {
  std::vector<double> samples;
  for (int i = 0; i < runs; ++i) {
    const auto start = Clock::now();
    (void)runtime.block_on(one_change(core, "192.0.2.1:443", i));
    samples.push_back(micros_since(start));
  }
  return median(std::move(samples));
}

// `callers` concurrent callers, each changing its own target until the
// deadline; the number of changes acknowledged.
corvelin::Task<void> caller_loop(const Corvelin& core, int id, Clock::time_point until, std::atomic<long>& done) {
  const std::string target = fmt::format("198.51.{}.{}:443", id / 256, id % 256);
  for (int i = 0; Clock::now() < until; ++i) {
    co_await core.quarantine_source(target, "bench load", fmt::format("load-{}", i));
    done.fetch_add(1, std::memory_order_relaxed);
  }
}

long concurrent_callers(corvelin::rt::Runtime& runtime, const Corvelin& core, int callers, double seconds) {
  std::atomic<long> done{0};
  const auto until = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  std::vector<corvelin::rt::JoinHandle<void>> handles;
  for (int c = 0; c < callers; ++c) {
    handles.push_back(corvelin::rt::spawn_joinable(runtime.executor(), caller_loop(core, c, until, done), "caller"));
  }
  for (auto& h : handles) (void)runtime.block_on(h.join());
  return done.load();
}

// is_quarantined from a thread of its own for `seconds`, one call every
// kReadEvery; a sample runs from the call's planned start to its end, so a
// reader held up by a lock counts every call it could not make meanwhile.
constexpr auto kReadEvery = std::chrono::microseconds(20);
constexpr int kReaderRounds = 5;
constexpr double kReaderSeconds = 0.5;

// Pins the calling thread to `cpu`, or takes `cpu` out of its CPUs when
// `exclude`; false when that cannot be done (`cpu` must be one of them).
bool pin_cpu(int cpu, bool exclude) {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (cpu < 0 || cpu >= CPU_SETSIZE) return false;
  if (exclude) {
    if (sched_getaffinity(0, sizeof set, &set) != 0 || !CPU_ISSET(cpu, &set) || CPU_COUNT(&set) < 2) return false;
    CPU_CLR(cpu, &set);
  } else {
    CPU_SET(cpu, &set);
  }
  return sched_setaffinity(0, sizeof set, &set) == 0;
}

// The reader's CPU of its own, or -1.
int reader_cpu = -1;

std::vector<double> reader_samples(const Corvelin& core, double seconds) {
  if (reader_cpu >= 0) pin_cpu(reader_cpu, false);
  std::vector<double> samples;
  const auto start = Clock::now();
  const auto until = start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  auto planned = start;
  for (int i = 0; planned < until; ++i, planned += kReadEvery) {
    while (Clock::now() < planned) {
    }
    const bool hit = core.defense().is_quarantined(seed_target(i % 16000));
    samples.push_back(micros_since(planned));
    if (!hit) std::abort();
  }
  return samples;
}

double floor_median(const fs::path& dir, const std::string& text, int runs) {
  fs::create_directories(dir);
  std::vector<double> samples;
  for (int i = 0; i < runs; ++i) {
    const auto start = Clock::now();
    if (!corvelin::bench::durable_replace(dir / "quarantine.json", text)) {
      std::fprintf(stderr, "bare write failed\n");
      std::exit(1);
    }
    samples.push_back(micros_since(start));
  }
  return median(std::move(samples));
}

}  // namespace

int main(int argc, char** argv) {
  if (const char* cpu = std::getenv("BENCH_READER_CPU")) {
    reader_cpu = std::atoi(cpu);
    // Threads started from here on (the runtime's) inherit the other CPUs.
    if (!pin_cpu(reader_cpu, true)) {
      std::fprintf(stderr, "cannot keep CPU %d for the reader\n", reader_cpu);
      return 1;
    }
  }
  const char* data_dir = std::getenv("BENCH_DATA_DIR");
  fs::path base = argc > 1 ? fs::path(argv[1]) : fs::path(data_dir ? data_dir : "/var/tmp");
  std::error_code ec;
  fs::create_directories(base, ec);
  if (ec) base = fs::temp_directory_path();
  std::string tmpl = (base / "corvelin-qbench-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  const fs::path root = tmpl;
  auto built = corvelin::rt::Runtime::build();
  if (!built) {
    std::fprintf(stderr, "%s\n", built.error().c_str());
    return 1;
  }
  auto& runtime = **built;
  fmt::print("directory: {}, workers: {}, reader: {}\n", root.string(), runtime.worker_count(),
             reader_cpu >= 0 ? fmt::format("CPU {} of its own", reader_cpu) : std::string("shares the workers' CPUs"));

  // 1. One change against the map's size.
  double per_size[2] = {};
  const int sizes[2] = {1000, 16000};
  for (int s = 0; s < 2; ++s) {
    auto core = core_in(seeded_dir(root, fmt::format("size-{}", sizes[s]), sizes[s]));
    per_size[s] = one_caller(runtime, *core, sizes[s] > 1000 ? 10 : 40);
    fmt::print("one change, {:>5} records (median): {} us\n", sizes[s], fixed_f64(per_size[s], 1));
  }
  fmt::print("ratio 16,000 / 1,000: {}\n", fixed_f64(per_size[1] / per_size[0], 2));

  // 2. Group commit: 64 concurrent callers into a 64-record map.
  {
    auto core = core_in(seeded_dir(root, "group", 64));
    const auto writes_before = core->defense().file_writes();
    const double seconds = 3.0;
    const long changes = concurrent_callers(runtime, *core, 64, seconds);
    const auto writes = core->defense().file_writes() - writes_before;
    fmt::print("64 callers: {} changes/s, {} changes per write ({} changes, {} writes)\n",
               fixed_f64(static_cast<double>(changes) / seconds, 0),
               fixed_f64(writes == 0 ? 0.0 : static_cast<double>(changes) / static_cast<double>(writes), 1), changes,
               writes);
  }

  // 3. One caller's change next to the floor, same map and bytes.
  {
    const auto dir = seeded_dir(root, "single", 64);
    auto core = core_in(dir);
    const double change = one_caller(runtime, *core, 200);
    const auto text = corvelin::core::quarantine_map_to_text(core->defense().quarantine_snapshot());
    const double floor = floor_median(root / "floor", text ? *text : std::string(), 200);
    fmt::print("one caller's change (median): {} us; write+fsync+rename+dir fsync floor: {} us; ratio {}\n",
               fixed_f64(change, 1), fixed_f64(floor, 1), fixed_f64(change / floor, 2));
  }

  // 4. Reader p99, idle and while 32 callers quarantine into 16,000 records,
  // in alternating rounds: a p99 of tens of microseconds moves with any
  // scheduling hiccup of the machine, idle as much as loaded, so each side's
  // figure is the median of its rounds' p99s.
  {
    auto core = core_in(seeded_dir(root, "readers", 16000));
    std::vector<double> idle_p99, loaded_p99;
    double loaded_max = 0;
    long changes = 0;
    for (int round = 0; round < kReaderRounds; ++round) {
      std::vector<double> idle;
      std::thread([&] { idle = reader_samples(*core, kReaderSeconds); }).join();
      idle_p99.push_back(percentile(idle, 0.99));
      std::vector<double> loaded;
      std::thread reader([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the callers are busy by then
        loaded = reader_samples(*core, kReaderSeconds);
      });
      changes += concurrent_callers(runtime, *core, 32, kReaderSeconds + 0.2);
      reader.join();
      loaded_p99.push_back(percentile(loaded, 0.99));
      loaded_max = std::max(loaded_max, percentile(loaded, 1.0));
    }
    std::string rounds;
    for (int round = 0; round < kReaderRounds; ++round) {
      rounds += fmt::format("{}{} / {}", round == 0 ? "" : ", ", fixed_f64(loaded_p99[static_cast<std::size_t>(round)], 1),
                            fixed_f64(idle_p99[static_cast<std::size_t>(round)], 1));
    }
    const double idle = median(idle_p99);
    const double busy = median(loaded_p99);
    fmt::print("reader p99 idle: {} us, under 32 callers ({} changes): {} us, ratio {}; max {} us "
               "(medians of {} rounds; loaded / idle p99 by round: {})\n",
               fixed_f64(idle, 2), changes, fixed_f64(busy, 2), fixed_f64(busy / idle, 2), fixed_f64(loaded_max, 1),
               kReaderRounds, rounds);
  }

  runtime.shutdown();
  fs::remove_all(root, ec);
  return 0;
}

// How long a worker thread waits on the allocator while freed memory is
// returned to the system: each of the worker threads parses a large line of
// `{}` (as an attack's request is read) and lets the value go, filling its
// allocator pool with freed memory; then every worker allocates and frees
// small blocks (sizes past the per-thread cache, so each takes its pool's
// lock) and times each pair, while the memory is returned in one of three
// ways:
//   none    nothing is returned (the reference: what the allocator costs anyway)
//   thread  the service's own way: return_freed_memory_soon(), a thread of its own
//   inline  each worker returns it itself, malloc_trim(0) right after its free
// The longest pair, and the pairs past 1 ms and 5 ms, are what a worker
// serving requests would stall for.
//
// Usage: bench_memory_return_stall [workers=4] [line MiB=8] [rounds=5] [window ms=600]

#include <malloc.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "common/json_dismantle.hpp"
#include "common/json_read.hpp"
#include "common/memory_return.hpp"

namespace {

using namespace corvelin;
using Clock = std::chrono::steady_clock;

enum class Mode { None, Thread, Inline };

struct Stalls {
  std::chrono::nanoseconds longest{0};
  std::uint64_t pairs = 0;
  std::uint64_t past_1ms = 0;
  std::uint64_t past_5ms = 0;
};

// Resident memory now, MiB.
double resident_mib() {
  std::FILE* statm = std::fopen("/proc/self/statm", "r");
  long pages = 0, resident = 0;
  if (statm) {
    if (std::fscanf(statm, "%ld %ld", &pages, &resident) != 2) resident = 0;
    std::fclose(statm);
  }
  return static_cast<double>(resident) * 4096.0 / (1024.0 * 1024.0);
}

std::string empty_objects_line(std::size_t bytes) {
  std::string line;
  line.reserve(bytes + 8);
  line += '[';
  while (line.size() + 4 < bytes) line += "{},";
  line += "{}]";
  return line;
}

// Small blocks of sizes from 1.5 KiB to 8 KiB, kept in a ring of 512 so
// that frees and allocations both reach the thread's pool.
Stalls allocate_for(std::chrono::milliseconds window, unsigned seed) {
  Stalls stalls;
  std::vector<void*> ring(512, nullptr);
  std::size_t at = 0;
  unsigned state = seed * 2654435761u + 1;
  const Clock::time_point end = Clock::now() + window;
  while (Clock::now() < end) {
    state = state * 1664525u + 1013904223u;
    const std::size_t size = 1536 + (state >> 8) % (8192 - 1536);
    const Clock::time_point began = Clock::now();
    std::free(ring[at]);
    ring[at] = std::malloc(size);
    const auto took = Clock::now() - began;
    static_cast<char*>(ring[at])[0] = 1;
    at = (at + 1) % ring.size();
    ++stalls.pairs;
    stalls.longest = std::max(stalls.longest, std::chrono::duration_cast<std::chrono::nanoseconds>(took));
    if (took > std::chrono::milliseconds(1)) ++stalls.past_1ms;
    if (took > std::chrono::milliseconds(5)) ++stalls.past_5ms;
  }
  for (void* block : ring) std::free(block);
  return stalls;
}

Mode parse_mode(std::string_view text) {
  if (text == "thread") return Mode::Thread;
  if (text == "inline") return Mode::Inline;
  return Mode::None;
}

Stalls run(Mode mode, unsigned workers, const std::string& line, unsigned rounds, std::chrono::milliseconds window) {
  std::vector<Stalls> each(workers);
  std::vector<double> resident_after(rounds, 0.0);
  std::barrier parsed(workers);
  std::vector<std::thread> threads;
  for (unsigned w = 0; w < workers; ++w) {
    threads.emplace_back([&, w] {
      for (unsigned round = 0; round < rounds; ++round) {
        {
          // The value is dismantled as it goes out of scope.
          auto value = json::parse_strict(line);
          if (!value) {
            fmt::print(stderr, "parse: {}\n", value.error().message);
            std::exit(1);
          }
        }
        parsed.arrive_and_wait();
        if (mode == Mode::Thread && w == 0) return_freed_memory_soon();
        Stalls stalls;
        if (mode == Mode::Inline) {
          // The old way: the worker that freed the value stops to return it.
          const Clock::time_point began = Clock::now();
          malloc_trim(0);
          const auto took = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - began);
          stalls.longest = took;
          if (took > std::chrono::milliseconds(1)) ++stalls.past_1ms;
          if (took > std::chrono::milliseconds(5)) ++stalls.past_5ms;
        }
        const Stalls pairs = allocate_for(window, w * 977 + round);
        if (w == 0) resident_after[round] = resident_mib();
        Stalls& mine = each[w];
        mine.longest = std::max({mine.longest, stalls.longest, pairs.longest});
        mine.pairs += pairs.pairs;
        mine.past_1ms += stalls.past_1ms + pairs.past_1ms;
        mine.past_5ms += stalls.past_5ms + pairs.past_5ms;
        parsed.arrive_and_wait();
      }
    });
  }
  for (auto& thread : threads) thread.join();
  fmt::print("  resident after each round's values went, and its allocations:");
  for (double mib : resident_after) fmt::print(" {:.0f}", mib);
  fmt::print(" MiB\n");
  Stalls all;
  for (unsigned w = 0; w < workers; ++w) {
    fmt::print("  worker {}: longest {:.2f} ms, {} pairs, {} past 1 ms, {} past 5 ms\n", w,
               each[w].longest.count() / 1e6, each[w].pairs, each[w].past_1ms, each[w].past_5ms);
    all.longest = std::max(all.longest, each[w].longest);
    all.pairs += each[w].pairs;
    all.past_1ms += each[w].past_1ms;
    all.past_5ms += each[w].past_5ms;
  }
  return all;
}

}  // namespace

int main(int argc, char** argv) {
  const unsigned workers = argc > 1 ? static_cast<unsigned>(std::strtoul(argv[1], nullptr, 10)) : 4;
  const std::size_t mib = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 8;
  const unsigned rounds = argc > 3 ? static_cast<unsigned>(std::strtoul(argv[3], nullptr, 10)) : 5;
  const std::chrono::milliseconds window(argc > 4 ? std::strtoll(argv[4], nullptr, 10) : 600);
  const char* modes = std::getenv("STALL_MODES");
  // As the server does at its start: asking never makes the thread.
  if (!start_memory_return()) return 1;
  const std::string line = empty_objects_line(mib * 1024 * 1024);
  const std::vector<std::string_view> order = modes ? std::vector<std::string_view>{modes}
                                                    : std::vector<std::string_view>{"none", "thread", "inline"};
  fmt::print("{} workers, lines of {} MiB of {{}}, {} rounds, {} ms of allocation after each\n", workers, mib, rounds,
             window.count());
  for (std::string_view name : order) {
    fmt::print("{}:\n", name);
    const MemoryReturns before = memory_returns();
    const Stalls all = run(parse_mode(name), workers, line, rounds, window);
    const MemoryReturns after = memory_returns();
    fmt::print("  all: longest {:.2f} ms, {} past 1 ms, {} past 5 ms; returns on their thread {} (longest {:.1f} ms)\n",
               all.longest.count() / 1e6, all.past_1ms, all.past_5ms, after.runs - before.runs,
               after.longest.count() / 1e3);
  }
  return 0;
}

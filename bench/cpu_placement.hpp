#pragma once
// Where a benchmark's server and its load-generating clients run: the
// server's runtime workers on the CPUs of BENCH_SERVER_CPUS, the clients on
// BENCH_CLIENT_CPUS (lists such as "0-3" or "0,2,4-5"); by default the
// process's CPUs are split in two halves, the first for the server. Clients
// that seal, parse or time on the server's CPUs would be measured as the
// server's own cost.
#include <sched.h>

#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace corvelin::bench {

using Cpus = std::vector<int>;

// "0-3", "0,2,4-5"; empty when the text is not such a list.
inline Cpus parse_cpus(std::string_view text) {
  Cpus cpus;
  while (!text.empty()) {
    const auto comma = text.find(',');
    const auto item = text.substr(0, comma);
    text = comma == std::string_view::npos ? std::string_view{} : text.substr(comma + 1);
    const auto dash = item.find('-');
    const std::string first(item.substr(0, dash));
    const std::string last(dash == std::string_view::npos ? first : std::string(item.substr(dash + 1)));
    char* end = nullptr;
    const long lo = std::strtol(first.c_str(), &end, 10);
    if (first.empty() || *end != '\0') return {};
    const long hi = std::strtol(last.c_str(), &end, 10);
    if (last.empty() || *end != '\0' || hi < lo || hi >= CPU_SETSIZE) return {};
    for (long c = lo; c <= hi; ++c) cpus.push_back(static_cast<int>(c));
  }
  return cpus;
}

inline Cpus process_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  Cpus cpus;
  if (sched_getaffinity(0, sizeof set, &set) != 0) return cpus;
  for (int c = 0; c < CPU_SETSIZE; ++c) {
    if (CPU_ISSET(c, &set)) cpus.push_back(c);
  }
  return cpus;
}

struct Placement {
  Cpus server;
  Cpus clients;
};

inline Placement placement() {
  const Cpus all = process_cpus();
  const auto half = std::max<std::size_t>(1, all.size() / 2);
  Placement p{Cpus(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(half)),
              all.size() > 1 ? Cpus(all.begin() + static_cast<std::ptrdiff_t>(half), all.end()) : all};
  if (const char* s = std::getenv("BENCH_SERVER_CPUS"); s && !parse_cpus(s).empty()) p.server = parse_cpus(s);
  if (const char* c = std::getenv("BENCH_CLIENT_CPUS"); c && !parse_cpus(c).empty()) p.clients = parse_cpus(c);
  return p;
}

// Pins the calling thread (and the threads it starts later).
inline void pin_to(const Cpus& cpus) {
  cpu_set_t set;
  CPU_ZERO(&set);
  for (const int c : cpus) CPU_SET(c, &set);
  if (sched_setaffinity(0, sizeof set, &set) != 0) std::perror("sched_setaffinity");
}

inline std::string cpus_text(const Cpus& cpus) {
  std::string out;
  for (const int c : cpus) out += (out.empty() ? "" : ",") + std::to_string(c);
  return out;
}

}  // namespace corvelin::bench

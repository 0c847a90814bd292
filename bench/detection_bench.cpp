// Cost of one detection pass through the core facade, on a started core with
// the default configuration and the local lineage verifier: the median and
// 99th percentile per pass and the passes per second, once without a lineage
// id and once with one (which adds the degraded-lineage threat, built with
// its texts and times). Then the passes per second when 1 and 64 callers run
// passes at once on the runtime's workers, which is where passes meet on the
// detector's shared samplers and locks. No logger is installed, so log lines
// cost only the filter's "no subscriber" check and the figures are not about
// printing.
//
// Usage: bench_detection_bench [passes]
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "common/asio.hpp"
#include "common/runtime.hpp"
#include "common/text_forms.hpp"
#include "core/config.hpp"
#include "core/corvelin.hpp"
#include "core/threats/genetic.hpp"

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;
using corvelin::Task;
using corvelin::core::Config;
using corvelin::core::Corvelin;
using corvelin::core::LineageVerifier;
using corvelin::text::fixed_f64;

struct Series {
  std::string name;
  std::vector<double> pass_us;  // sorted
  double total_s = 0;
  double first_pass_us = 0;
  std::size_t threats = 0;  // of the last pass
};

double percentile(const std::vector<double>& sorted, double p) {
  const auto index = static_cast<std::size_t>(p * static_cast<double>(sorted.size() - 1) + 0.5);
  return sorted[std::min(index, sorted.size() - 1)];
}

// Starts a core from `config`, times one cold pass and then `passes` more,
// and stops it. Empty when the core cannot start or a pass fails.
Task<std::optional<Series>> time_passes(std::string name, Config config, int passes) {
  // On the heap, as the one-shot commands hold it: with the facade inside the
  // coroutine frame g++ 12 reports a spurious mismatched new/delete.
  auto core = std::make_unique<Corvelin>(std::move(config), LineageVerifier::local());
  if (auto started = co_await core->start(); !started) co_return std::nullopt;
  Series series;
  series.name = std::move(name);

  auto start = Clock::now();
  auto threats = co_await core->detect();
  if (!threats) co_return std::nullopt;
  series.first_pass_us = std::chrono::duration<double, std::micro>(Clock::now() - start).count();

  series.pass_us.reserve(static_cast<std::size_t>(passes));
  const auto all_start = Clock::now();
  for (int i = 0; i < passes; ++i) {
    start = Clock::now();
    threats = co_await core->detect();
    series.pass_us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    if (!threats) co_return std::nullopt;
  }
  series.total_s = std::chrono::duration<double>(Clock::now() - all_start).count();
  series.threats = threats->size();
  std::sort(series.pass_us.begin(), series.pass_us.end());
  if (auto stopped = co_await core->stop(); !stopped) co_return std::nullopt;
  co_return series;
}

struct Concurrent {
  int callers = 0;
  std::size_t passes = 0;
  double total_s = 0;
};

// `callers` tasks, each running its share of `passes` back to back.
Task<std::optional<Concurrent>> time_concurrent(fs::path dir, int callers, int passes) {
  Config config;
  config.service.data_dir = (dir / fmt::format("concurrent-{}", callers)).string();
  auto core = std::make_unique<Corvelin>(std::move(config), LineageVerifier::local());
  if (auto started = co_await core->start(); !started) co_return std::nullopt;
  if (!co_await core->detect()) co_return std::nullopt;  // the cold pass, untimed

  const int each = std::max(1, passes / callers);
  auto caller = [](const Corvelin& c, int n) -> Task<bool> {
    for (int i = 0; i < n; ++i) {
      if (!co_await c.detect()) co_return false;
    }
    co_return true;
  };
  auto ex = co_await asio::this_coro::executor;
  const auto start = Clock::now();
  std::vector<corvelin::rt::JoinHandle<bool>> running;
  running.reserve(static_cast<std::size_t>(callers));
  for (int i = 0; i < callers; ++i) running.push_back(corvelin::rt::spawn_joinable(ex, caller(*core, each), "caller"));
  bool ok = true;
  for (auto& r : running) ok = (co_await r.join()).value_or(false) && ok;
  Concurrent out{callers, static_cast<std::size_t>(each) * static_cast<std::size_t>(callers),
                 std::chrono::duration<double>(Clock::now() - start).count()};
  if (auto stopped = co_await core->stop(); !stopped || !ok) co_return std::nullopt;
  co_return out;
}

Task<std::vector<Series>> run_all(fs::path dir, int passes) {
  std::vector<Series> out;
  Config plain;
  plain.service.data_dir = (dir / "plain").string();
  if (auto s = co_await time_passes("defaults", std::move(plain), passes)) out.push_back(std::move(*s));

  Config lineage;
  lineage.service.data_dir = (dir / "lineage").string();
  lineage.lineage_id = "alpha";
  if (auto s = co_await time_passes("lineage_id=alpha", std::move(lineage), passes)) out.push_back(std::move(*s));
  co_return out;
}

Task<std::vector<Concurrent>> run_concurrent(fs::path dir, int passes) {
  std::vector<Concurrent> out;
  for (const int callers : {1, 64}) {
    if (auto c = co_await time_concurrent(dir, callers, passes)) out.push_back(*c);
  }
  co_return out;
}

void print_concurrent(const std::vector<Concurrent>& all) {
  fmt::print("\nconcurrent callers (defaults)\n{:<18} {:>10} {:>12}\n", "callers", "passes", "passes/s");
  for (const auto& c : all) {
    fmt::print("{:<18} {:>10} {:>12}\n", c.callers, c.passes, fixed_f64(static_cast<double>(c.passes) / c.total_s, 0));
  }
}

void print_table(const std::vector<Series>& all, int passes) {
  fmt::print("detection passes per series: {} (after one cold pass)\n", passes);
  fmt::print("{:<18} {:>10} {:>10} {:>10} {:>12} {:>8}\n", "config", "cold us", "median us", "p99 us", "passes/s",
             "threats");
  for (const auto& s : all) {
    fmt::print("{:<18} {:>10} {:>10} {:>10} {:>12} {:>8}\n", s.name, fixed_f64(s.first_pass_us, 1),
               fixed_f64(percentile(s.pass_us, 0.5), 2), fixed_f64(percentile(s.pass_us, 0.99), 2),
               fixed_f64(static_cast<double>(s.pass_us.size()) / s.total_s, 0), s.threats);
  }
}

}  // namespace

int main(int argc, char** argv) {
  const int passes = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20000;

  std::string tmpl = (fs::temp_directory_path() / "corvelin-dbench-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) {
    std::perror("mkdtemp");
    return 1;
  }
  const fs::path dir = tmpl;

  auto runtime = corvelin::rt::Runtime::build();
  if (!runtime) {
    std::fprintf(stderr, "runtime: %s\n", runtime.error().c_str());
    return 1;
  }
  auto outcome = (*runtime)->block_on(run_all(dir, passes));
  auto concurrent = (*runtime)->block_on(run_concurrent(dir, passes));
  (*runtime)->shutdown();

  int status = 0;
  if (!outcome || outcome->size() != 2 || !concurrent || concurrent->size() != 2) {
    std::fprintf(stderr, "a core did not start or a detection pass failed\n");
    status = 1;
  }
  if (outcome) print_table(*outcome, passes);
  if (concurrent) print_concurrent(*concurrent);
  std::error_code ec;
  fs::remove_all(dir, ec);
  return status;
}

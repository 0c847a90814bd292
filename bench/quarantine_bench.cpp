// Cost of quarantine changes through the core (map update, serialisation,
// temporary file, two flushes, rename), all in one run and one directory on
// the real disk, next to the floor of a bare write + fsync + rename +
// directory fsync of the same bytes:
//   1. one caller's change with 1,000 and with 8,000 records in the map
//      (the ratio shows whether a change is linear in the map's size);
//   2. 64 concurrent callers: durable changes per second and per file write;
//   3. one caller's change next to the floor;
//   4. a reader's is_quarantined p99, idle and while 32 callers quarantine
//      into an 8,000-record map (parts 1 and 4 stay under the map's
//      maximum of 8,192, so that every change they time is made);
//   5. one caller's change over the JSON-RPC socket, taken apart: the write
//      itself (the temporary file's write, fsync and close, the rename and
//      the directory's fsync, timed call by call as the service makes them)
//      and the service's own share around it (reading the request, applying
//      the change, handing it to the writer and back, the reply, and the
//      threads waking in between), in rounds each followed by as many
//      back-to-back floor writes of the file's size, the share divided by the
//      floor round by round.
//
// Usage: bench_quarantine_bench [directory on the disk to measure]
// (default $BENCH_DATA_DIR, else /var/tmp, which is on disk where /tmp may be
// memory; falls back to the system temporary directory). BENCH_PARTS (such
// as "2,5") runs only the parts named.
//
// The reader shares the process's CPUs with the runtime's workers, so under
// load its p99 also counts the times it loses its CPU to them. With
// BENCH_READER_CPU=<n> (a CPU the process may use) the runtime is built on
// the other CPUs and the reader runs on CPU n alone: its p99 then shows only
// what it waits for in the engine.
//
// Part 5 runs a server on a runtime of its own on the CPUs of
// BENCH_SERVER_CPUS and its client on BENCH_CLIENT_CPUS (by default the
// first and the second half of the process's CPUs). Its timestamps come from
// bench/syscall_probe.hpp, which times the service's own system calls
// without any change to its code.

#include <sched.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <algorithm>
#include <csignal>
#include <cstring>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "bench/bench_core.hpp"
#include "bench/cpu_placement.hpp"
#include "bench/durable_floor.hpp"
#include "bench/syscall_probe.hpp"
#include "common/runtime.hpp"
#include "common/text_forms.hpp"
#include "core/config.hpp"
#include "core/corvelin.hpp"
#include "core/defense/quarantine_file.hpp"
#include "server/ipc/server.hpp"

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
    const bool hit = core.defense().is_quarantined(seed_target(i % 8000));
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

// ---- 5. one caller's change over the socket, taken apart ----

namespace probe = corvelin::bench::probe;
using probe::Call;
using probe::Event;

constexpr int kSplitRounds = 16;
constexpr int kSplitChanges = 25;  // per round, each round then as many floor writes
constexpr int kSplitWarmup = 25;
constexpr const char* kSplitSource = "192.0.2.7:443";

// One JSON-RPC line client on a blocking Unix socket; its thread's own calls
// are told apart from the server's by the probe's thread number.
class LineClient {
 public:
  LineClient() = default;
  LineClient(const LineClient&) = delete;
  LineClient& operator=(const LineClient&) = delete;
  ~LineClient() {
    if (fd_ >= 0) ::close(fd_);
  }

  // Connects and picks JSON-RPC lines (0xEC 0x01).
  bool connect(const std::string& path) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (fd_ < 0 || path.size() >= sizeof address.sun_path) return false;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    if (::connect(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) return false;
    return send_all("\xec\x01");
  }

  // Sends `line` and reads one answer line into `answer`.
  bool round_trip(const std::string& line, std::string& answer) {
    if (!send_all(line)) return false;
    for (;;) {
      if (const auto end = buffer_.find('\n'); end != std::string::npos) {
        answer.assign(buffer_, 0, end);
        buffer_.erase(0, end + 1);
        return true;
      }
      char chunk[4096];
      const ssize_t n = ::read(fd_, chunk, sizeof chunk);
      if (n <= 0) return false;
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }

 private:
  bool send_all(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }

  int fd_ = -1;
  std::string buffer_;
};

// When the client sent a change and when it had the answer (probe clock).
struct ClientTimes {
  std::int64_t sent = 0;
  std::int64_t answered = 0;
};

// One change taken apart, in microseconds. The parts from `wake_request` to
// `client_wake` add up to `total` less `write`.
struct Split {
  double total = 0;
  double write = 0;         // the floor's calls as the service made them: open, write, fsync, close of the
                            // temporary file, rename, open, fsync, close of the directory
  double wake_request = 0;  // client's send to the server's worker returning from its wait
  double read = 0;          // worker awake to the request read
  double handling = 0;      // request read to the worker handing the write to the blocking pool
                            // (parsing, the change in memory, starting the writer)
  double pool_wake = 0;     // hand-over to the pool thread returning from its wait
  double writer = 0;        // pool thread awake to the temporary file's open (the writer's lock, taking
                            // the changes, rendering, the stat of the file)
  double write_extra = 0;   // inside the write but not the floor's calls: fchmod and the time between calls
  double hand_back = 0;     // directory flushed to the pool posting the result to the worker
  double wake_back = 0;     // that post to the worker returning from its wait
  double reply = 0;         // worker awake to its reply sent (waiters completed, outcome, audit, the answer)
  double client_wake = 0;   // reply sent to the client holding it (the caller's side)
  // The same share by what it is spent in: waiting for a thread to wake (the
  // four wake-up parts above), the service's socket calls (the request's recv,
  // the reply's send), its file calls that the floor does not make (stat,
  // fchmod), and its own code (the rest of the other parts).
  double socket_calls = 0;
  double extra_file_calls = 0;
  double share() const { return total - write; }
  double waking() const { return wake_request + pool_wake + wake_back + client_wake; }
  double own_code() const { return share() - waking() - socket_calls - extra_file_calls; }
};

// How many changes lacked an anchor, per anchor: the neighbouring parts then
// take its time.
struct Missing {
  int worker_wait = 0, pool_signal = 0, pool_wait = 0, post_back = 0, worker_wait_back = 0, reply_send = 0;
  int unsplit = 0;  // no read or no write found: the change is left out
};

double us(std::int64_t ns) { return static_cast<double>(ns) / 1000.0; }

// The change between `c.sent` and `c.answered` in a round's events; nothing
// when its read or its write is not there.
std::optional<Split> split_change(const std::vector<Event>& events, const ClientTimes& c, int client_thread,
                                  Missing& missing) {
  auto first = [&](auto&& match) -> const Event* {
    const Event* best = nullptr;
    for (const auto& e : events) {
      if (match(e) && (best == nullptr || e.enter_ns < best->enter_ns)) best = &e;
    }
    return best;
  };
  auto last_exit = [&](auto&& match) -> const Event* {
    const Event* best = nullptr;
    for (const auto& e : events) {
      if (match(e) && (best == nullptr || e.exit_ns > best->exit_ns)) best = &e;
    }
    return best;
  };
  auto waits = [](const Event& e) { return e.call == Call::EpollWait || e.call == Call::CondWait; };
  auto skipped = [&]() -> std::optional<Split> {
    ++missing.unsplit;
    return std::nullopt;
  };

  const Event* read = first([&](const Event& e) {
    return e.call == Call::Recv && e.result > 0 && e.thread != client_thread && e.exit_ns >= c.sent &&
           e.exit_ns <= c.answered;
  });
  if (read == nullptr) return skipped();
  const int worker = read->thread;
  const Event* temp_open = first([&](const Event& e) {
    return e.call == Call::Open && (e.arg & (O_CREAT | O_EXCL)) == (O_CREAT | O_EXCL) && e.result >= 0 &&
           e.enter_ns >= read->exit_ns && e.exit_ns <= c.answered;
  });
  if (temp_open == nullptr) return skipped();
  const int pool = temp_open->thread;
  const int temp_fd = static_cast<int>(temp_open->result);
  auto on_pool_after = [&](std::int64_t t) {
    return [=](const Event& e) { return e.thread == pool && e.enter_ns >= t && e.exit_ns <= c.answered; };
  };
  const Event* temp_close = first(
      [&](const Event& e) { return on_pool_after(temp_open->exit_ns)(e) && e.call == Call::Close && e.fd == temp_fd; });
  const Event* renamed = temp_close == nullptr ? nullptr : first([&](const Event& e) {
    return on_pool_after(temp_close->exit_ns)(e) && e.call == Call::Rename;
  });
  const Event* dir_open = renamed == nullptr ? nullptr : first([&](const Event& e) {
    return on_pool_after(renamed->exit_ns)(e) && e.call == Call::Open && (e.arg & O_DIRECTORY) != 0;
  });
  if (dir_open == nullptr) return skipped();
  const int dir_fd = static_cast<int>(dir_open->result);
  const Event* dir_close = first(
      [&](const Event& e) { return on_pool_after(dir_open->exit_ns)(e) && e.call == Call::Close && e.fd == dir_fd; });
  if (dir_close == nullptr) return skipped();

  std::int64_t write_ns = 0;
  for (const auto& e : events) {
    if (e.thread != pool || e.enter_ns < temp_open->enter_ns || e.exit_ns > dir_close->exit_ns) continue;
    const bool temp_call = e.fd == temp_fd && (e.call == Call::Write || e.call == Call::Fsync || e.call == Call::Close);
    const bool dir_call = e.fd == dir_fd && (e.call == Call::Fsync || e.call == Call::Close);
    if (&e == temp_open || &e == dir_open || &e == renamed || temp_call || dir_call) write_ns += e.exit_ns - e.enter_ns;
  }

  // The anchors between, each falling back to its neighbour when not seen.
  const Event* woke = last_exit([&](const Event& e) {
    return e.thread == worker && waits(e) && e.exit_ns >= c.sent && e.exit_ns <= read->enter_ns;
  });
  if (woke == nullptr) ++missing.worker_wait;
  const std::int64_t awake = woke ? woke->exit_ns : read->enter_ns;
  const Event* pool_woke = last_exit([&](const Event& e) {
    return e.thread == pool && waits(e) && e.exit_ns >= read->exit_ns && e.exit_ns <= temp_open->enter_ns;
  });
  if (pool_woke == nullptr) ++missing.pool_wait;
  // The worker's hand-over: a condition variable signalled, or the pool's
  // reactor interrupted (its eventfd re-armed with epoll_ctl).
  const std::int64_t pool_awake_ns = pool_woke ? pool_woke->exit_ns : temp_open->enter_ns;
  const Event* signal = first([&](const Event& e) {
    return e.thread == worker && (e.call == Call::CondSignal || e.call == Call::EpollCtl) &&
           e.enter_ns >= read->exit_ns && e.enter_ns <= pool_awake_ns;
  });
  if (signal == nullptr) ++missing.pool_signal;
  const std::int64_t handed = signal ? signal->enter_ns : pool_awake_ns;
  const Event* post = first([&](const Event& e) {
    return on_pool_after(dir_close->exit_ns)(e) && (e.call == Call::CondSignal || e.call == Call::EpollCtl);
  });
  if (post == nullptr) ++missing.post_back;
  const std::int64_t posted = post ? post->enter_ns : dir_close->exit_ns;
  const Event* woke_back = first(
      [&](const Event& e) { return e.thread == worker && waits(e) && e.exit_ns >= posted && e.exit_ns <= c.answered; });
  if (woke_back == nullptr) ++missing.worker_wait_back;
  const std::int64_t awake_back = woke_back ? woke_back->exit_ns : posted;
  const Event* sent = first([&](const Event& e) {
    return e.thread == worker && e.fd == read->fd && (e.call == Call::Send || e.call == Call::Write) && e.result > 0 &&
           e.enter_ns >= awake_back && e.exit_ns <= c.answered;
  });
  if (sent == nullptr) ++missing.reply_send;
  const std::int64_t replied = sent ? sent->exit_ns : c.answered;

  std::int64_t extra_file_ns = 0;
  for (const auto& e : events) {
    if (e.thread == pool && (e.call == Call::Stat || e.call == Call::Fchmod) && e.enter_ns >= pool_awake_ns &&
        e.exit_ns <= dir_close->exit_ns) {
      extra_file_ns += e.exit_ns - e.enter_ns;
    }
  }

  Split s;
  s.socket_calls = us(read->exit_ns - read->enter_ns + (sent ? sent->exit_ns - sent->enter_ns : 0));
  s.extra_file_calls = us(extra_file_ns);
  s.total = us(c.answered - c.sent);
  s.write = us(write_ns);
  s.wake_request = us(awake - c.sent);
  s.read = us(read->exit_ns - awake);
  s.handling = us(handed - read->exit_ns);
  s.pool_wake = us(pool_awake_ns - handed);
  s.writer = us(temp_open->enter_ns - pool_awake_ns);
  s.write_extra = us(dir_close->exit_ns - temp_open->enter_ns - write_ns);
  s.hand_back = us(posted - dir_close->exit_ns);
  s.wake_back = us(awake_back - posted);
  s.reply = us(replied - awake_back);
  s.client_wake = us(c.answered - replied);
  return s;
}

// The calls recorded during one change, in the order they started, times
// from the client's send (BENCH_SPLIT_DUMP: to see what the parts hold).
void dump_change(const std::vector<Event>& events, const ClientTimes& c, int client_thread) {
  static constexpr const char* kNames[] = {"open",        "stat",   "fchmod",     "write",     "fsync",
                                           "close",       "rename", "epoll_wait", "epoll_ctl", "cond_wait",
                                           "cond_signal", "recv",   "send"};
  std::vector<const Event*> during;
  for (const auto& e : events) {
    if (e.exit_ns >= c.sent && e.enter_ns <= c.answered) during.push_back(&e);
  }
  std::sort(during.begin(), during.end(), [](const Event* a, const Event* b) { return a->enter_ns < b->enter_ns; });
  fmt::print("  calls during one change (us from the client's send; thread, call, fd, result, start, end):\n");
  for (const Event* e : during) {
    fmt::print("    {}{:<3} {:<12} fd {:<4} -> {:<6} {:>9} {:>9}\n", e->thread == client_thread ? "client " : "thread ",
               e->thread, kNames[static_cast<int>(e->call)], e->fd, e->result, fixed_f64(us(e->enter_ns - c.sent), 1),
               fixed_f64(us(e->exit_ns - c.sent), 1));
  }
  fmt::print("    answered at {}\n", fixed_f64(us(c.answered - c.sent), 1));
}

// Quartiles of a part over the changes (or rounds).
std::string p50_p90(std::vector<double> v) {
  const double p50 = percentile(v, 0.5);
  return fmt::format("{:>8} {:>8}", fixed_f64(p50, 1), fixed_f64(percentile(std::move(v), 0.9), 1));
}

// The server on a runtime of its own on the server CPUs, one client on the
// client CPUs; false when it could not be run.
bool split_over_socket(const fs::path& root) {
  const auto cpus = corvelin::bench::placement();
  const auto data_dir = seeded_dir(root, "socket", 64);
  ::setenv("TESSALINE_SOCKET_DIR", root.c_str(), 1);
  ::setenv("CORVELIN_DATA_DIR", data_dir.c_str(), 1);
  corvelin::bench::pin_to(cpus.server);  // the new runtime's threads inherit them
  auto built = corvelin::rt::Runtime::build();
  if (!built) return false;
  auto& runtime = **built;
  auto core = corvelin::bench::started_core(runtime);
  if (!core) return false;
  const std::string socket_path = (root / "corvelin.sock").string();
  corvelin::ipc::IpcServerConfig config;
  config.core = *core;
  config.bind = "127.0.0.1";
  config.socket = socket_path;
  config.mode = corvelin::server::BindMode::UdsOnly;
  auto serving =
      corvelin::rt::spawn_joinable(runtime.executor(), corvelin::ipc::run_ipc_server(std::move(config)), "server");
  for (int i = 0; i < 1000 && !fs::exists(socket_path); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));

  std::vector<Split> splits;
  std::vector<double> round_share, round_floor, round_write, round_total, round_own, unprobed;
  Missing missing;
  std::size_t file_size = 0;
  bool ok = true;
  std::thread client([&] {
    corvelin::bench::pin_to(cpus.clients);
    const int me = probe::thread_number();
    LineClient line_client;
    if (!line_client.connect(socket_path)) {
      ok = false;
      return;
    }
    const std::string request =
        fmt::format(
            R"({{"jsonrpc":"2.0","method":"defense.quarantine","params":{{"source":"{}","reason":"bench"}},"id":1}})",
            kSplitSource) +
        "\n";
    std::string answer;
    for (int i = 0; i < kSplitWarmup && ok; ++i) ok = line_client.round_trip(request, answer);
    if (!ok || answer.find("\"result\"") == std::string::npos) {
      fmt::print(stderr, "defense.quarantine answered: {}\n", answer);
      ok = false;
      return;
    }
    std::error_code ec;
    file_size = fs::file_size(data_dir / "quarantine.json", ec);
    for (int round = 0; round < kSplitRounds && ok; ++round) {
      // The same changes unrecorded first: what the probe itself adds.
      for (int i = 0; i < kSplitChanges && ok; ++i) {
        const auto sent = probe::now_ns();
        ok = line_client.round_trip(request, answer);
        unprobed.push_back(us(probe::now_ns() - sent));
      }
      std::vector<ClientTimes> times(kSplitChanges);
      probe::arm();
      for (auto& t : times) {
        t.sent = probe::now_ns();
        ok = ok && line_client.round_trip(request, answer);
        t.answered = probe::now_ns();
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));  // stragglers record their last calls
      probe::disarm();
      const auto events = probe::recorded();
      if (round == 0 && std::getenv("BENCH_SPLIT_DUMP") != nullptr) dump_change(events, times[kSplitChanges / 2], me);
      std::vector<double> shares, writes, totals;
      for (const auto& t : times) {
        if (auto s = split_change(events, t, me, missing)) {
          shares.push_back(s->share());
          writes.push_back(s->write);
          totals.push_back(s->total);
          splits.push_back(*s);
        }
      }
      const auto floor = corvelin::bench::durable_floor_us(data_dir, file_size, kSplitChanges);
      if (floor.empty() || shares.empty()) {
        ok = false;
        break;
      }
      std::vector<double> own;
      for (auto it = splits.end() - static_cast<std::ptrdiff_t>(shares.size()); it != splits.end(); ++it) {
        own.push_back(it->own_code() + it->extra_file_calls);
      }
      round_own.push_back(median(std::move(own)));
      round_floor.push_back(median(floor));
      round_share.push_back(median(shares));
      round_write.push_back(median(writes));
      round_total.push_back(median(totals));
    }
  });
  client.join();
  ::kill(::getpid(), SIGTERM);
  (void)runtime.block_on(serving.join());
  runtime.shutdown();
  if (!ok) {
    fmt::print(stderr, "the split measurement failed\n");
    return false;
  }

  auto column = [&](double Split::*part) {
    std::vector<double> v;
    v.reserve(splits.size());
    for (const auto& s : splits) v.push_back(s.*part);
    return v;
  };
  std::vector<double> shares, waking, own_code;
  for (const auto& s : splits) {
    shares.push_back(s.share());
    waking.push_back(s.waking());
    own_code.push_back(s.own_code());
  }
  fmt::print(
      "one caller over the socket (server CPUs {}, client CPUs {}), {} rounds of {} changes to one source "
      "in a 64-record map ({} bytes), each round after as many unrecorded and followed by {} floor writes; {} changes "
      "taken apart\n",
      corvelin::bench::cpus_text(cpus.server), corvelin::bench::cpus_text(cpus.clients), kSplitRounds, kSplitChanges,
      file_size, kSplitChanges, splits.size());
  fmt::print("  {:<58} {:>8} {:>8}\n", "per change, us", "p50", "p90");
  const std::pair<const char*, double Split::*> parts[] = {
      {"total (client's send to its answer)", &Split::total},
      {"write (the floor's calls, timed as the service made them)", &Split::write},
      {"  client send -> worker awake", &Split::wake_request},
      {"  worker awake -> request read", &Split::read},
      {"  request read -> write handed to the pool", &Split::handling},
      {"  hand-over -> pool thread awake", &Split::pool_wake},
      {"  pool thread awake -> temporary file opened", &Split::writer},
      {"  inside the write, not the floor's calls", &Split::write_extra},
      {"  directory flushed -> result posted to the worker", &Split::hand_back},
      {"  post -> worker awake", &Split::wake_back},
      {"  worker awake -> reply sent", &Split::reply},
      {"  reply sent -> client has it", &Split::client_wake},
  };
  for (const auto& [name, part] : parts) fmt::print("  {:<58} {}\n", name, p50_p90(column(part)));
  fmt::print("  {:<58} {}\n", "total of as many changes unrecorded, same rounds", p50_p90(unprobed));
  fmt::print("  {:<58} {}\n", "service share (total - write)", p50_p90(shares));
  fmt::print("  {:<58} {}\n", "  waking (the four wake-up parts)", p50_p90(waking));
  fmt::print("  {:<58} {}\n", "  the socket's recv and send", p50_p90(column(&Split::socket_calls)));
  fmt::print("  {:<58} {}\n", "  file calls the floor does not make (stat, fchmod)",
             p50_p90(column(&Split::extra_file_calls)));
  fmt::print("  {:<58} {}\n", "  the service's own code (the rest)", p50_p90(own_code));
  // Each share's p50 taken per round, as the floor is.
  std::vector<double> ratios, write_ratios, total_ratios, own_ratios;
  for (std::size_t r = 0; r < round_floor.size(); ++r) {
    ratios.push_back(round_share[r] / round_floor[r]);
    write_ratios.push_back(round_write[r] / round_floor[r]);
    total_ratios.push_back(round_total[r] / round_floor[r]);
    own_ratios.push_back(round_own[r] / round_floor[r]);
  }
  auto quartiles = [](const std::vector<double>& v, int digits) {
    return fmt::format("median {} (quartiles {}, {})", fixed_f64(percentile(v, 0.5), digits),
                       fixed_f64(percentile(v, 0.25), digits), fixed_f64(percentile(v, 0.75), digits));
  };
  fmt::print("  floor (back-to-back, per round p50), us:  {}\n", quartiles(round_floor, 1));
  fmt::print("  service share / floor, round by round:    {}\n", quartiles(ratios, 3));
  fmt::print("  own code and extra file calls / floor:    {}\n", quartiles(own_ratios, 3));
  fmt::print("  the service's write / floor, by round:    {}\n", quartiles(write_ratios, 2));
  fmt::print("  total / floor, round by round:            {}\n", quartiles(total_ratios, 2));
  fmt::print(
      "  anchors not seen (their time goes to a neighbouring part): worker wait {}, hand-over {}, pool wait {}, "
      "post back {}, worker wait back {}, reply send {}; changes not taken apart {}\n",
      missing.worker_wait, missing.pool_signal, missing.pool_wait, missing.post_back, missing.worker_wait_back,
      missing.reply_send, missing.unsplit);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const char* parts = std::getenv("BENCH_PARTS");
  auto part = [parts](char n) { return parts == nullptr || std::strchr(parts, n) != nullptr; };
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
  if (part('1')) {
    double per_size[2] = {};
    const int sizes[2] = {1000, 8000};
    for (int s = 0; s < 2; ++s) {
      auto core = core_in(seeded_dir(root, fmt::format("size-{}", sizes[s]), sizes[s]));
      per_size[s] = one_caller(runtime, *core, sizes[s] > 1000 ? 10 : 40);
      fmt::print("one change, {:>5} records (median): {} us\n", sizes[s], fixed_f64(per_size[s], 1));
    }
    fmt::print("ratio 8,000 / 1,000: {}\n", fixed_f64(per_size[1] / per_size[0], 2));
  }

  // 2. Group commit: 64 concurrent callers into a 64-record map.
  if (part('2')) {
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
  if (part('3')) {
    const auto dir = seeded_dir(root, "single", 64);
    auto core = core_in(dir);
    const double change = one_caller(runtime, *core, 200);
    const auto text = corvelin::core::quarantine_map_to_text(core->defense().quarantine_snapshot());
    const double floor = floor_median(root / "floor", text ? *text : std::string(), 200);
    fmt::print("one caller's change (median): {} us; write+fsync+rename+dir fsync floor: {} us; ratio {}\n",
               fixed_f64(change, 1), fixed_f64(floor, 1), fixed_f64(change / floor, 2));
  }

  // 4. Reader p99, idle and while 32 callers quarantine into 8,000 records,
  // in alternating rounds: a p99 of tens of microseconds moves with any
  // scheduling hiccup of the machine, idle as much as loaded, so each side's
  // figure is the median of its rounds' p99s.
  if (part('4')) {
    auto core = core_in(seeded_dir(root, "readers", 8000));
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

  // 5. One caller's change over the socket, taken apart.
  const bool split = !part('5') || split_over_socket(root);

  runtime.shutdown();
  fs::remove_all(root, ec);
  return split ? 0 : 1;
}

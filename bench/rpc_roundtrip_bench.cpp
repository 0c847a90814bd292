// Round trips over the server's Unix sockets beside echo baselines in the
// same run: health.liveness, security.detect and binary RPC health_liveness
// with one connection and with 64 at once against a raw epoll line echo
// server (threads of its own, no asio) and an echo on the service's runtime;
// defense.quarantine with one and 64 callers against a durable-write floor
// measured in the same run, in the same directory on disk, and one caller's
// changes again in short rounds each followed by its floor writes.
//
// The service's runtime workers and the echo servers run on the CPUs of
// BENCH_SERVER_CPUS, the load-generating clients on BENCH_CLIENT_CPUS (lists
// such as "0-3" or "0,2,4-5"); by default the process's CPUs are split in two
// halves. The server's data directory is made under BENCH_DATA_DIR
// (default /var/tmp), which must be on a real disk for the floor to mean
// anything. BENCH_ROWS (comma-separated words, such as "binrpc") keeps only
// the rows whose names hold one of them, beside the raw echo, and the
// quarantine rows only for "quarantine": for profiling one path alone.
//
// Logging is off unless BENCH_LOG holds a filter (as CORVELIN_LOG does, e.g.
// "info", the service's default): the service's lines then go to standard
// output as the server writes them, and the tables to standard error, so that
// `BENCH_LOG=info bench > file` measures logging to a file and
// `BENCH_LOG=info bench | cat > /dev/null` to a pipe.
#include <sched.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>

#include "bench/bench_core.hpp"
#include "bench/cpu_placement.hpp"
#include "bench/durable_floor.hpp"
#include "common/async_rwlock.hpp"
#include "common/json_read.hpp"
#include "common/log.hpp"
#include "common/runtime.hpp"
#include "core/config.hpp"
#include "core/corvelin.hpp"
#include "server/ipc/server.hpp"
#include "tests/support/binrpc_wire.hpp"

namespace {

using namespace corvelin;
using Clock = std::chrono::steady_clock;
using UnixSocket = asio::local::stream_protocol::socket;
using UnixEndpoint = asio::local::stream_protocol::endpoint;

constexpr int kManyConnections = 64;
constexpr int kSingleRequests = 5000;
constexpr int kManyRequestsEach = 150;
constexpr int kWarmup = 100;
// Targets are measured in turn, round after round, so that a change in the
// machine's load affects all of them alike; the medians are reported.
constexpr int kRounds = 7;
// Quarantine changes are durable writes: fewer of them, and the map is
// emptied again after each measurement so every round starts from the same
// size.
constexpr int kQuarantineRounds = 3;
constexpr int kQuarantineSingle = 200;
constexpr int kQuarantineEach = 16;
constexpr int kQuarantineWarmup = 2;
constexpr int kFloorRuns = 50;
// The disk's time for a durable write drifts from one minute to the next by
// more than the service adds to it, so one caller's changes are also
// measured in short rounds, each followed by as many floor writes, and the
// ratio is taken round by round. Each round has two floors: writes one after
// another, and writes each after an idle moment as long as one
// health.liveness round trip (the least a caller's changes are apart).
constexpr int kPairedRounds = 16;
constexpr int kPairedChanges = 25;

// The bench's own output: standard error when the service logs to standard
// output, else standard output.
std::FILE* g_out = stdout;

// ---- CPUs ----

using bench::Cpus;
using bench::Placement;
using bench::cpus_text;
using bench::pin_to;
using bench::placement;

// ---- the raw baseline: an epoll line echo server on threads of its own ----

class RawEcho {
 public:
  bool start(const std::string& path, const Cpus& cpus) {
    listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listener_, 1024) != 0) {
      return false;
    }
    stop_ = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    for (std::size_t i = 0; i < cpus.size(); ++i) {
      threads_.emplace_back([this, cpus] {
        pin_to(cpus);
        serve();
      });
    }
    return stop_ >= 0;
  }

  void stop() {
    const std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(stop_, &one, sizeof one);
    for (auto& t : threads_) t.join();
    ::close(listener_);
    ::close(stop_);
  }

 private:
  static bool write_all(int fd, const char* data, std::size_t size) {
    while (size > 0) {
      const ssize_t n = ::write(fd, data, size);
      if (n > 0) {
        data += n;
        size -= static_cast<std::size_t>(n);
      } else if (n < 0 && errno == EAGAIN) {
        pollfd p{fd, POLLOUT, 0};
        ::poll(&p, 1, -1);
      } else {
        return false;
      }
    }
    return true;
  }

  // Echoes the whole lines among the bytes read; false when the connection ended.
  static bool echo(int fd, std::string& pending) {
    char buf[4096];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EAGAIN) return true;
    if (n <= 0) return false;
    pending.append(buf, static_cast<std::size_t>(n));
    const auto end = pending.rfind('\n');
    if (end == std::string::npos) return true;
    if (!write_all(fd, pending.data(), end + 1)) return false;
    pending.erase(0, end + 1);
    return true;
  }

  void serve() {
    const int ep = ::epoll_create1(EPOLL_CLOEXEC);
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLEXCLUSIVE;
    ev.data.fd = listener_;
    ::epoll_ctl(ep, EPOLL_CTL_ADD, listener_, &ev);
    ev.events = EPOLLIN;
    ev.data.fd = stop_;
    ::epoll_ctl(ep, EPOLL_CTL_ADD, stop_, &ev);
    std::unordered_map<int, std::string> connections;
    epoll_event events[64];
    for (;;) {
      const int ready = ::epoll_wait(ep, events, 64, -1);
      for (int e = 0; e < ready; ++e) {
        const int fd = events[e].data.fd;
        if (fd == stop_) {
          for (auto& [c, pending] : connections) ::close(c);
          ::close(ep);
          return;
        }
        if (fd == listener_) {
          for (int c; (c = ::accept4(listener_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC)) >= 0;) {
            epoll_event conn{};
            conn.events = EPOLLIN;
            conn.data.fd = c;
            ::epoll_ctl(ep, EPOLL_CTL_ADD, c, &conn);
            connections[c];
          }
          continue;
        }
        if (!echo(fd, connections[fd])) {
          ::close(fd);
          connections.erase(fd);
        }
      }
    }
  }

  int listener_ = -1;
  int stop_ = -1;
  std::vector<std::thread> threads_;
};

// ---- the asio baseline: a line echo server on the service's runtime ----

Task<void> echo_connection(UnixSocket socket) {
  std::string buffer;
  for (;;) {
    auto [ec, n] = co_await asio::async_read_until(socket, asio::dynamic_buffer(buffer), '\n', use_tuple);
    if (ec) co_return;
    auto [write_ec, written] = co_await asio::async_write(socket, asio::buffer(buffer.data(), n), use_tuple);
    if (write_ec) co_return;
    buffer.erase(0, n);
  }
}

// `workers` is the runtime's own executor, so connections run in parallel
// as the server's do.
Task<void> echo_server(asio::any_io_executor workers, std::string path) {
  asio::local::stream_protocol::acceptor acceptor(workers, UnixEndpoint(path));
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(workers, use_tuple);
    if (ec) co_return;
    rt::spawn(workers, echo_connection(std::move(socket)), "echo connection");
  }
}

// ---- the clients ----

struct Target {
  std::string path;
  std::string greeting;  // bytes sent once after connecting
  bool framed = false;   // answers are length-prefixed frames, not lines
};

// The request a connection sends as its i-th (warm-up included).
using RequestFor = std::function<std::string(int connection, int i)>;

RequestFor same(std::string request) {
  return [request = std::move(request)](int, int) { return request; };
}

// One answer: a line (its line feed included) or a frame (its length
// included) at the front of `buffer`; the bytes it takes there. A frame is
// read as a line is, into the buffer as far as the socket has bytes, so the
// framed rows pay one read per answer as the line rows do, not one for the
// length and one for the payload.
Task<std::size_t> read_answer(UnixSocket& socket, const Target& target, std::string& buffer) {
  if (!target.framed) {
    co_return co_await asio::async_read_until(socket, asio::dynamic_buffer(buffer), '\n', asio::use_awaitable);
  }
  std::size_t need = 4;
  for (;;) {
    if (buffer.size() >= 4) {
      std::uint32_t n = 0;
      for (int i = 0; i < 4; ++i) n = (n << 8) | static_cast<std::uint8_t>(buffer[static_cast<std::size_t>(i)]);
      need = 4 + static_cast<std::size_t>(n);
      if (buffer.size() >= need) co_return need;
    }
    const std::size_t have = buffer.size();
    buffer.resize(std::max(have + 512, need));
    const std::size_t got = co_await socket.async_read_some(asio::buffer(buffer.data() + have, buffer.size() - have),
                                                            asio::use_awaitable);
    buffer.resize(have + got);
  }
}

struct Load {
  const Target* target;
  RequestFor request;
  int connections;
  int requests_each;
  int warmup;
};

// One connection: `warmup` untimed round trips, then `count` timed ones.
Task<void> client(const Load& load, int connection, std::vector<double>* latencies_us) {
  UnixSocket socket(co_await asio::this_coro::executor);
  co_await socket.async_connect(UnixEndpoint(load.target->path), asio::use_awaitable);
  if (!load.target->greeting.empty()) {
    co_await asio::async_write(socket, asio::buffer(load.target->greeting), asio::use_awaitable);
  }
  std::string buffer;
  for (int i = 0; i < load.warmup + load.requests_each; ++i) {
    const std::string line = load.request(connection, i);
    const auto start = Clock::now();
    co_await asio::async_write(socket, asio::buffer(line), asio::use_awaitable);
    const auto n = co_await read_answer(socket, *load.target, buffer);
    if (i >= load.warmup) {
      latencies_us->push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
    buffer.erase(0, n);
  }
}

struct Round {
  std::vector<double> latencies_us;
  double per_second = 0;
};

struct Result {
  double p50_us = 0;
  double p99_us = 0;
  double per_second = 0;
  std::size_t requests = 0;
};

double percentile(const std::vector<double>& sorted, double p) {
  const auto index = static_cast<std::size_t>(p * static_cast<double>(sorted.size() - 1) + 0.5);
  return sorted[std::min(index, sorted.size() - 1)];
}

// Runs the load's clients at once on a client context of their own, on
// threads pinned to the client CPUs.
Round measure_round(const Load& load, const Cpus& client_cpus) {
  asio::io_context clients;
  std::vector<std::vector<double>> latencies(static_cast<std::size_t>(load.connections));
  for (auto& l : latencies) l.reserve(static_cast<std::size_t>(load.requests_each));
  const auto start = Clock::now();
  for (int c = 0; c < load.connections; ++c) {
    asio::co_spawn(asio::make_strand(clients), client(load, c, &latencies[static_cast<std::size_t>(c)]),
                   [](std::exception_ptr e) {
                     if (e) std::rethrow_exception(e);
                   });
  }
  std::vector<std::thread> threads;
  const std::size_t client_threads = load.connections == 1 ? 1 : std::max<std::size_t>(1, client_cpus.size());
  for (std::size_t t = 0; t < client_threads; ++t) {
    threads.emplace_back([&clients, &client_cpus] {
      pin_to(client_cpus);
      clients.run();
    });
  }
  for (auto& t : threads) t.join();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();

  Round round;
  for (const auto& l : latencies) round.latencies_us.insert(round.latencies_us.end(), l.begin(), l.end());
  // Warm-up round trips are in the elapsed time too; count them.
  round.per_second =
      static_cast<double>(round.latencies_us.size() + static_cast<std::size_t>(load.connections * load.warmup)) /
      seconds;
  return round;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

// Percentiles of each round, then their medians; the rate likewise.
Result summarise(const std::vector<Round>& rounds) {
  std::vector<double> p50, p99, rate;
  Result result;
  for (auto round : rounds) {
    std::sort(round.latencies_us.begin(), round.latencies_us.end());
    p50.push_back(percentile(round.latencies_us, 0.50));
    p99.push_back(percentile(round.latencies_us, 0.99));
    rate.push_back(round.per_second);
    result.requests += round.latencies_us.size();
  }
  result.p50_us = median(p50);
  result.p99_us = median(p99);
  result.per_second = median(rate);
  return result;
}

std::string request_line(std::string_view method) {
  return fmt::format(R"({{"jsonrpc":"2.0","method":"{}","id":1}})", method) + "\n";
}

std::string source_line(std::string_view method, std::string_view source, std::string_view extra = {}) {
  return fmt::format(R"({{"jsonrpc":"2.0","method":"{}","params":{{"source":"{}"{}}},"id":1}})", method, source,
                     extra) +
         "\n";
}

// The sources of one quarantine measurement, distinct per connection and
// request; `tag` tells the measurements apart.
RequestFor quarantine_requests(int tag) {
  return [tag](int c, int i) {
    return source_line("defense.quarantine", fmt::format("bench-{}-{}-{}", tag, c, i), R"(,"reason":"bench")");
  };
}

RequestFor release_requests(int tag) {
  return [tag](int c, int i) { return source_line("defense.release", fmt::format("bench-{}-{}-{}", tag, c, i)); };
}

// One binary RPC request frame; the id may repeat, as each answer is in
// before the next request goes.
std::string binary_request(core::CorvelinRpcRequest request) {
  const std::string payload = ipc::testing::request_payload(1, static_cast<std::uint64_t>(request));
  const auto n = static_cast<std::uint32_t>(payload.size());
  return std::string{static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                     static_cast<char>(n)} +
         payload;
}

// The reply the server gives to one request: a line without its line end,
// or a frame's payload.
std::string ask_once(const Target& target, const std::string& request) {
  asio::io_context ctx;
  UnixSocket socket(ctx);
  socket.connect(UnixEndpoint(target.path));
  asio::write(socket, asio::buffer(target.greeting + request));
  std::string buffer;
  if (!target.framed) {
    const auto n = asio::read_until(socket, asio::dynamic_buffer(buffer), '\n');
    return buffer.substr(0, n - 1);
  }
  buffer.resize(4);
  asio::read(socket, asio::buffer(buffer));
  std::uint32_t n = 0;
  for (const char c : buffer) n = (n << 8) | static_cast<std::uint8_t>(c);
  buffer.resize(n);
  asio::read(socket, asio::buffer(buffer));
  return buffer;
}

void wait_for_socket(const std::string& path) {
  for (int i = 0; i < 1000 && !std::filesystem::exists(path); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

void print_row(std::string_view name, int connections, const Result& r, const Result& echo) {
  fmt::print(g_out, "{:<28} {:>5} {:>8} {:>9.1f} {:>9.1f} {:>10.0f} {:>8.2f}x {:>8.2f}x\n", name, connections,
             r.requests, r.p50_us, r.p99_us, r.per_second, r.per_second / echo.per_second, r.p50_us / echo.p50_us);
}

struct Measured {
  std::string name;
  const Target* target;
  std::string request;
  bool echoes = false;  // a baseline: its answer is the request itself
};

// Each request must be answered with a result before it is timed.
bool answered(const std::string& name, const Target& target, const std::string& request) {
  const std::string reply = ask_once(target, request);
  if (target.framed) {
    const auto decoded = ipc::testing::decode_response(reply);
    if (decoded && decoded->message) return true;
    fmt::print(stderr, "{} is not answered with a result\n", name);
    return false;
  }
  const auto parsed = json::parse_strict(reply);
  if (!parsed || !(*parsed)->contains("result")) {
    fmt::print(stderr, "{} is not answered with a result: {}\n", name, reply);
    return false;
  }
  if (name == "security.detect") {
    fmt::print(g_out, "security.detect finds {} threat(s) per pass on this host\n", (*parsed)->at("result").size());
  }
  return true;
}

// What the goals compare, filled in as the tables are printed.
struct Summary {
  Result echo[2];
  Result liveness[2];
  Result detect[2];
  Result binary[2];
};

// Whether BENCH_ROWS keeps the row of this name (all rows without it).
bool row_kept(std::string_view name) {
  const char* rows = std::getenv("BENCH_ROWS");
  if (rows == nullptr || *rows == '\0') return true;
  std::string_view words(rows);
  while (!words.empty()) {
    const auto comma = words.find(',');
    const auto word = words.substr(0, comma);
    if (!word.empty() && name.find(word) != std::string_view::npos) return true;
    words = comma == std::string_view::npos ? std::string_view{} : words.substr(comma + 1);
  }
  return false;
}

bool measure_methods(const Target& server, const Target& binary, const Target& raw_echo, const Target& asio_echo,
                     const Placement& cpus, Summary& summary) {
  // security.detect runs a whole detection pass (with an audit entry per
  // threat found) under the core's read lock; health.liveness touches
  // neither the core nor its lock, in either protocol.
  std::vector<Measured> rows{
      {"echo asio (same line)", &asio_echo, request_line("health.liveness"), true},
      {"health.liveness", &server, request_line("health.liveness")},
      {"security.detect", &server, request_line("security.detect")},
      {"binrpc health_liveness", &binary, binary_request(core::CorvelinRpcRequest::health_liveness)},
  };
  std::erase_if(rows, [](const Measured& row) { return !row_kept(row.name); });
  for (const auto& row : rows) {
    if (!row.echoes && !answered(row.name, *row.target, row.request)) return false;
  }
  fmt::print(g_out, "{} rounds of {} requests on one connection and {} x {} on {} connections "
             "({} warm-up each); medians of the rounds; ratios to the raw epoll echo\n",
             kRounds, kSingleRequests, kManyConnections, kManyRequestsEach, kManyConnections, kWarmup);
  fmt::print(g_out, "{:<28} {:>5} {:>8} {:>9} {:>9} {:>10} {:>9} {:>9}\n", "what", "conns", "requests", "p50 us",
             "p99 us", "req/s", "req/s/e", "p50/e");
  int shape = 0;
  for (const auto& [connections, each] : {std::pair{1, kSingleRequests}, std::pair{kManyConnections, kManyRequestsEach}}) {
    const auto load_of = [&](const Target& target, const std::string& request) {
      return Load{&target, same(request), connections, each, kWarmup};
    };
    std::vector<Round> echo_rounds;
    std::vector<std::vector<Round>> row_rounds(rows.size());
    for (int r = 0; r < kRounds; ++r) {
      echo_rounds.push_back(measure_round(load_of(raw_echo, request_line("health.liveness")), cpus.clients));
      for (std::size_t m = 0; m < rows.size(); ++m) {
        row_rounds[m].push_back(measure_round(load_of(*rows[m].target, rows[m].request), cpus.clients));
      }
    }
    const Result baseline = summarise(echo_rounds);
    print_row("echo raw epoll (same line)", connections, baseline, baseline);
    for (std::size_t m = 0; m < rows.size(); ++m) {
      const Result result = summarise(row_rounds[m]);
      print_row(rows[m].name, connections, result, baseline);
      if (rows[m].name == "health.liveness") summary.liveness[shape] = result;
      if (rows[m].name == "security.detect") summary.detect[shape] = result;
      if (rows[m].name == "binrpc health_liveness") summary.binary[shape] = result;
    }
    summary.echo[shape++] = baseline;
  }
  return true;
}

struct QuarantineRow {
  std::vector<Round> rounds;
  std::vector<double> floor_p50;  // one per round
};

double p50_of(std::vector<double> samples) {
  std::sort(samples.begin(), samples.end());
  return samples.empty() ? 0 : percentile(samples, 0.5);
}

// defense.quarantine with one and with many callers, each request a new
// source; the floor is measured right after each measurement at the size
// quarantine.json then has, and the map is emptied again before the next.
// Then the paired rounds of one caller, `round_trip_us` being the idle
// moment before each write of the second floor.
bool measure_quarantine(const Target& server, const std::filesystem::path& data_dir, const Placement& cpus,
                        double round_trip_us) {
  if (!answered("defense.quarantine", server, source_line("defense.quarantine", "bench-check")) ||
      !answered("defense.release", server, source_line("defense.release", "bench-check"))) {
    return false;
  }
  const std::pair<int, int> shapes[] = {{1, kQuarantineSingle}, {kManyConnections, kQuarantineEach}};
  QuarantineRow rows[2];
  std::uintmax_t sizes[2] = {0, 0};
  for (int r = 0; r < kQuarantineRounds; ++r) {
    for (int s = 0; s < 2; ++s) {
      const auto [connections, each] = shapes[s];
      const int tag = r * 2 + s;
      rows[s].rounds.push_back(
          measure_round(Load{&server, quarantine_requests(tag), connections, each, kQuarantineWarmup}, cpus.clients));
      std::error_code ec;
      sizes[s] = std::filesystem::file_size(data_dir / "quarantine.json", ec);
      if (ec) {
        fmt::print(stderr, "no quarantine.json in {}\n", data_dir.string());
        return false;
      }
      rows[s].floor_p50.push_back(p50_of(bench::durable_floor_us(data_dir, sizes[s], kFloorRuns)));
      measure_round(Load{&server, release_requests(tag), connections, each, kQuarantineWarmup}, cpus.clients);
    }
  }
  // Paired rounds: the map grows by kPairedChanges a round and is emptied at the end.
  std::vector<double> paired_p50, floor_p50, idle_floor_p50, ratios, idle_ratios;
  const auto gap = std::chrono::microseconds(static_cast<long>(round_trip_us));
  for (int r = 0; r < kPairedRounds; ++r) {
    const Round round =
        measure_round(Load{&server, quarantine_requests(1000 + r), 1, kPairedChanges, 0}, cpus.clients);
    std::error_code ec;
    const auto size = std::filesystem::file_size(data_dir / "quarantine.json", ec);
    if (ec) return false;
    const double p50 = p50_of(round.latencies_us);
    const double floor = p50_of(bench::durable_floor_us(data_dir, size, kPairedChanges));
    const double idle_floor = p50_of(bench::durable_floor_us(data_dir, size, kPairedChanges, gap));
    paired_p50.push_back(p50);
    floor_p50.push_back(floor);
    idle_floor_p50.push_back(idle_floor);
    ratios.push_back(p50 / floor);
    idle_ratios.push_back(p50 / idle_floor);
  }
  for (int r = 0; r < kPairedRounds; ++r) {
    measure_round(Load{&server, release_requests(1000 + r), 1, kPairedChanges, 0}, cpus.clients);
  }
  std::sort(ratios.begin(), ratios.end());
  std::sort(idle_ratios.begin(), idle_ratios.end());
  fmt::print(g_out,
             "\ndefense.quarantine, one caller: {} rounds of {} changes, each followed by {} floor writes one after "
             "another and {} after {} us idle; medians of the rounds\n",
             kPairedRounds, kPairedChanges, kPairedChanges, kPairedChanges, gap.count());
  fmt::print(g_out, "  change p50 {:.1f} us; floor {:.1f} us, idle floor {:.1f} us\n", median(paired_p50),
             median(floor_p50), median(idle_floor_p50));
  fmt::print(g_out, "  p50 / floor round by round:      median {:.2f}x (quartiles {:.2f}x, {:.2f}x)\n",
             percentile(ratios, 0.5), percentile(ratios, 0.25), percentile(ratios, 0.75));
  fmt::print(g_out, "  p50 / idle floor round by round: median {:.2f}x (quartiles {:.2f}x, {:.2f}x)\n",
             percentile(idle_ratios, 0.5), percentile(idle_ratios, 0.25), percentile(idle_ratios, 0.75));
  fmt::print(g_out,
             "\ndefense.quarantine, a new source per request: {} rounds of {} changes by one caller and {} x {} by "
             "{} callers; floor = write+fsync+rename+directory fsync of a file of quarantine.json's size, p50 of {}\n",
             kQuarantineRounds, kQuarantineSingle, kManyConnections, kQuarantineEach, kManyConnections, kFloorRuns);
  fmt::print(g_out, "{:<28} {:>5} {:>8} {:>9} {:>9} {:>10} {:>9} {:>9} {:>9}\n", "what", "calls", "changes", "p50 us",
             "p99 us", "changes/s", "bytes", "floor us", "p50/floor");
  for (int s = 0; s < 2; ++s) {
    const Result r = summarise(rows[s].rounds);
    const double floor = median(rows[s].floor_p50);
    fmt::print(g_out, "{:<28} {:>5} {:>8} {:>9.1f} {:>9.1f} {:>10.0f} {:>9} {:>9.1f} {:>8.2f}x\n", "defense.quarantine",
               shapes[s].first, r.requests, r.p50_us, r.p99_us, r.per_second, sizes[s], floor, r.p50_us / floor);
  }
  return true;
}

// Each line only when its rows were measured.
void print_goals(const Summary& s) {
  fmt::print(g_out, "\n");
  if (s.liveness[0].requests > 0) {
    fmt::print(g_out, "health.liveness p50 / raw echo p50, 1 connection:     {:.2f}x (goal <= 1.2)\n",
               s.liveness[0].p50_us / s.echo[0].p50_us);
    fmt::print(g_out, "health.liveness req/s / raw echo req/s, {} conns:    {:.2f}x (goal >= 0.8)\n", kManyConnections,
               s.liveness[1].per_second / s.echo[1].per_second);
  }
  if (s.binary[0].requests > 0) {
    fmt::print(g_out, "binrpc health_liveness p50 / raw echo p50, 1 connection:   {:.2f}x (goal <= 1.15)\n",
               s.binary[0].p50_us / s.echo[0].p50_us);
    fmt::print(g_out, "binrpc health_liveness req/s / raw echo req/s, {} conns:  {:.2f}x (goal >= 0.95)\n",
               kManyConnections, s.binary[1].per_second / s.echo[1].per_second);
  }
  if (s.binary[0].requests > 0 && s.liveness[0].requests > 0) {
    fmt::print(g_out, "binrpc req/s / health.liveness req/s, {} conns:      {:.2f}x (goal >= 1)\n", kManyConnections,
               s.binary[1].per_second / s.liveness[1].per_second);
  }
  if (s.detect[0].requests > 0) {
    fmt::print(g_out, "security.detect passes/s: {:.0f} at 1 connection, {:.0f} at {} connections\n",
               s.detect[0].per_second, s.detect[1].per_second, kManyConnections);
  }
}

// Installs the service's log facility when BENCH_LOG asks for it; false when
// its filter does not parse.
bool install_logging() {
  const char* filter = std::getenv("BENCH_LOG");
  if (filter == nullptr || *filter == '\0') return true;
  const auto parsed = log::Filter::parse(filter);
  if (!parsed) {
    fmt::print(stderr, "BENCH_LOG: not a log filter: {}\n", filter);
    return false;
  }
  g_out = stderr;
  return log::install(log::Settings{*parsed, false});
}

}  // namespace

int main() {
  if (!install_logging()) return 2;
  const Placement cpus = placement();
  // The runtime's workers (one per CPU it may run on) and the blocking pool
  // inherit this; the client threads pin themselves to theirs.
  pin_to(cpus.server);

  const char* base = std::getenv("BENCH_DATA_DIR");
  std::string dir_template = std::string(base ? base : "/var/tmp") + "/corvelin-rpc-bench-XXXXXX";
  if (::mkdtemp(dir_template.data()) == nullptr) return 1;
  const std::string dir = dir_template;
  const std::filesystem::path data_dir = std::filesystem::path(dir) / "data";
  std::filesystem::create_directory(data_dir);
  // The background tasks look for their peers here and find none.
  ::setenv("TESSALINE_SOCKET_DIR", dir.c_str(), 1);
  ::setenv("CORVELIN_DATA_DIR", data_dir.c_str(), 1);

  auto runtime = rt::Runtime::build();
  if (!runtime) return 1;
  auto& rt_ = **runtime;

  auto core = bench::started_core(rt_);
  if (!core) return 1;

  const Target server{dir + "/corvelin.sock", "\xec\x01"};
  const Target binary{dir + "/corvelin.binrpc.sock", "", true};
  const Target raw_echo{dir + "/echo-raw.sock", ""};
  const Target asio_echo{dir + "/echo-asio.sock", ""};
  ipc::IpcServerConfig config;
  config.core = *core;
  config.bind = "127.0.0.1";
  config.socket = server.path;
  config.mode = server::BindMode::UdsOnly;
  auto serving = rt::spawn_joinable(rt_.executor(), ipc::run_ipc_server(std::move(config)), "server");
  rt::spawn(rt_.executor(), echo_server(rt_.executor(), asio_echo.path), "echo");
  RawEcho echo;
  const bool echoing = echo.start(raw_echo.path, cpus.server);
  wait_for_socket(server.path);
  wait_for_socket(binary.path);
  wait_for_socket(asio_echo.path);

  fmt::print(g_out, "server and echo on CPUs {} ({} runtime workers), clients on CPUs {}; data in {}\n",
             cpus_text(cpus.server), rt_.worker_count(), cpus_text(cpus.clients), data_dir.string());
  Summary summary;
  const bool measured = echoing && measure_methods(server, binary, raw_echo, asio_echo, cpus, summary) &&
                        (!row_kept("defense.quarantine") ||
                         measure_quarantine(server, data_dir, cpus, summary.liveness[0].p50_us));
  if (measured) print_goals(summary);

  if (echoing) echo.stop();
  ::kill(::getpid(), SIGTERM);
  auto stopped = rt_.block_on(serving.join());
  rt_.shutdown();
  std::filesystem::remove_all(dir);
  return measured && stopped && *stopped ? 0 : 1;
}

// Round trips of JSON-RPC requests over the server's Unix socket and of
// binary RPC requests over its binary RPC socket, with one connection and
// with 64 at once, beside a bare line echo server (read a line, write it
// back) on the same runtime in the same run: p50 and p99 latency, requests
// per second, and the ratio to the echo baseline.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "bench/bench_core.hpp"
#include "common/async_rwlock.hpp"
#include "common/json_read.hpp"
#include "common/runtime.hpp"
#include "core/config.hpp"
#include "core/corvelin.hpp"
#include "server/ipc/server.hpp"
#include "tests/server/binrpc_wire.hpp"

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

// ---- the baseline: a line echo server ----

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

// One answer: a line (its line feed included) or a frame's payload (its
// length taken off); the bytes consumed from `buffer`.
Task<std::size_t> read_answer(UnixSocket& socket, const Target& target, std::string& buffer) {
  if (!target.framed) {
    co_return co_await asio::async_read_until(socket, asio::dynamic_buffer(buffer), '\n', asio::use_awaitable);
  }
  buffer.resize(4);
  co_await asio::async_read(socket, asio::buffer(buffer), asio::use_awaitable);
  std::uint32_t n = 0;
  for (const char c : buffer) n = (n << 8) | static_cast<std::uint8_t>(c);
  buffer.resize(n);
  co_await asio::async_read(socket, asio::buffer(buffer), asio::use_awaitable);
  co_return n;
}

// One connection: `warmup` untimed round trips, then `count` timed ones.
Task<void> client(Target target, std::string line, int warmup, int count, std::vector<double>* latencies_us) {
  UnixSocket socket(co_await asio::this_coro::executor);
  co_await socket.async_connect(UnixEndpoint(target.path), asio::use_awaitable);
  if (!target.greeting.empty()) co_await asio::async_write(socket, asio::buffer(target.greeting), asio::use_awaitable);
  std::string buffer;
  for (int i = 0; i < warmup + count; ++i) {
    const auto start = Clock::now();
    co_await asio::async_write(socket, asio::buffer(line), asio::use_awaitable);
    const auto n = co_await read_answer(socket, target, buffer);
    if (i >= warmup) latencies_us->push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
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

// Runs `connections` clients at once on a client context of their own.
Round measure_round(const Target& target, const std::string& line, int connections, int requests_each) {
  asio::io_context clients;
  std::vector<std::vector<double>> latencies(static_cast<std::size_t>(connections));
  for (auto& l : latencies) l.reserve(static_cast<std::size_t>(requests_each));
  const auto start = Clock::now();
  for (int c = 0; c < connections; ++c) {
    asio::co_spawn(asio::make_strand(clients), client(target, line, kWarmup, requests_each, &latencies[c]),
                   [](std::exception_ptr e) {
                     if (e) std::rethrow_exception(e);
                   });
  }
  std::vector<std::thread> threads;
  const int client_threads = connections == 1 ? 1 : 2;
  for (int t = 0; t < client_threads; ++t) threads.emplace_back([&clients] { clients.run(); });
  for (auto& t : threads) t.join();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();

  Round round;
  for (const auto& l : latencies) round.latencies_us.insert(round.latencies_us.end(), l.begin(), l.end());
  // Warm-up round trips are in the elapsed time too; count them.
  round.per_second =
      static_cast<double>(round.latencies_us.size() + static_cast<std::size_t>(connections * kWarmup)) / seconds;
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
  fmt::print("{:<28} {:>5} {:>8} {:>9.1f} {:>9.1f} {:>10.0f} {:>8.2f}x {:>8.2f}x\n", name, connections, r.requests,
             r.p50_us, r.p99_us, r.per_second, r.per_second / echo.per_second, r.p50_us / echo.p50_us);
}

struct Measured {
  std::string name;
  const Target* target;
  std::string request;
};

// Each request must be answered with a result before it is timed.
bool answered(const Measured& m) {
  const std::string reply = ask_once(*m.target, m.request);
  if (m.target->framed) {
    const auto decoded = ipc::testing::decode_response(reply);
    if (decoded && decoded->message) return true;
    fmt::print(stderr, "{} is not answered with a result\n", m.name);
    return false;
  }
  const auto parsed = json::parse_strict(reply);
  if (!parsed || !parsed->contains("result")) {
    fmt::print(stderr, "{} is not answered with a result: {}\n", m.name, reply);
    return false;
  }
  if (m.name == "security.detect") {
    fmt::print("security.detect finds {} threat(s) per pass on this host\n", parsed->at("result").size());
  }
  return true;
}

bool measure_methods(const Target& server, const Target& binary, const Target& echo, std::size_t workers) {
  // security.detect runs a whole detection pass (with an audit entry per
  // threat found) under the core's read lock; health.liveness touches
  // neither the core nor its lock, in either protocol.
  const std::vector<Measured> rows{
      {"health.liveness", &server, request_line("health.liveness")},
      {"security.detect", &server, request_line("security.detect")},
      {"binrpc health_liveness", &binary, binary_request(core::CorvelinRpcRequest::health_liveness)},
  };
  for (const auto& row : rows) {
    if (!answered(row)) return false;
  }
  fmt::print("{} workers; {} rounds of {} requests on one connection and {} x {} on {} connections "
             "({} warm-up each); medians of the rounds\n",
             workers, kRounds, kSingleRequests, kManyConnections, kManyRequestsEach, kManyConnections, kWarmup);
  fmt::print("{:<28} {:>5} {:>8} {:>9} {:>9} {:>10} {:>9} {:>9}\n", "what", "conns", "requests", "p50 us", "p99 us",
             "req/s", "req/s/e", "p50/e");
  for (const auto& [connections, each] : {std::pair{1, kSingleRequests}, std::pair{kManyConnections, kManyRequestsEach}}) {
    std::vector<Round> echo_rounds;
    std::vector<std::vector<Round>> row_rounds(rows.size());
    for (int r = 0; r < kRounds; ++r) {
      echo_rounds.push_back(measure_round(echo, rows[0].request, connections, each));
      for (std::size_t m = 0; m < rows.size(); ++m) {
        row_rounds[m].push_back(measure_round(*rows[m].target, rows[m].request, connections, each));
      }
    }
    const Result baseline = summarise(echo_rounds);
    print_row("echo (same line)", connections, baseline, baseline);
    for (std::size_t m = 0; m < rows.size(); ++m) print_row(rows[m].name, connections, summarise(row_rounds[m]), baseline);
  }
  return true;
}

}  // namespace

int main() {
  char dir_template[] = "/tmp/corvelin-rpc-bench-XXXXXX";
  if (::mkdtemp(dir_template) == nullptr) return 1;
  const std::string dir = dir_template;
  // The background tasks look for their peers here and find none.
  ::setenv("TESSALINE_SOCKET_DIR", dir.c_str(), 1);
  ::setenv("CORVELIN_DATA_DIR", "", 1);

  auto runtime = rt::Runtime::build();
  if (!runtime) return 1;
  auto& rt_ = **runtime;

  auto core = bench::started_core(rt_);
  if (!core) return 1;

  const Target server{dir + "/corvelin.sock", "\xec\x01"};
  const Target binary{dir + "/corvelin.binrpc.sock", "", true};
  const Target echo{dir + "/echo.sock", ""};
  ipc::IpcServerConfig config;
  config.core = *core;
  config.bind = "127.0.0.1";
  config.socket = server.path;
  config.mode = server::BindMode::UdsOnly;
  auto serving = rt::spawn_joinable(rt_.executor(), ipc::run_ipc_server(std::move(config)), "server");
  rt::spawn(rt_.executor(), echo_server(rt_.executor(), echo.path), "echo");
  wait_for_socket(server.path);
  wait_for_socket(binary.path);
  wait_for_socket(echo.path);

  const bool measured = measure_methods(server, binary, echo, rt_.worker_count());

  ::kill(::getpid(), SIGTERM);
  auto stopped = rt_.block_on(serving.join());
  rt_.shutdown();
  std::filesystem::remove_all(dir);
  return measured && stopped && *stopped ? 0 : 1;
}

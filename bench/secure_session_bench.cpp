// Sealed round trips beside plain ones on the same server in the same run
// (health.liveness over the Unix socket, one connection and 64 at once),
// and how many handshakes with their negotiation the server completes per
// second against a provider served in-process on the same runtime.
//
// The runtime's workers (and so the provider) run on the CPUs of
// BENCH_SERVER_CPUS, the clients, which seal and open too, on
// BENCH_CLIENT_CPUS; by default the process's CPUs are split in two halves.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "bench/bench_core.hpp"
#include "bench/cpu_placement.hpp"
#include "common/async_rwlock.hpp"
#include "common/base64.hpp"
#include "common/json_read.hpp"
#include "common/json_write.hpp"
#include "common/runtime.hpp"
#include "core/config.hpp"
#include "core/corvelin.hpp"
#include "server/ipc/server.hpp"
#include "server/ipc/zarn/keys.hpp"
#include "server/ipc/zarn/sealed_frame.hpp"

namespace {

using namespace corvelin;
namespace zarn = corvelin::ipc::zarn;
using Clock = std::chrono::steady_clock;
using UnixSocket = asio::local::stream_protocol::socket;
using UnixEndpoint = asio::local::stream_protocol::endpoint;

// The client derives its handshake key from this seed while main hands the same value to the
// server as FAMILY_SEED, so the two sides share one constant.
constexpr std::string_view kSeed = "bench-family-seed-0123456789";
constexpr int kManyConnections = 64;
// With kWarmup, each single-connection round sends 5100 requests, and only the last 5000 are
// timed.
constexpr int kSingleRequests = 5000;
// Each many-connection round gives 64 x 150 = 9600 timed samples, plus 64 x 100 untimed warm-up
// requests.
constexpr int kManyRequestsEach = 150;
constexpr int kWarmup = 100;
constexpr int kRounds = 5;
// Split across the parallel connections by integer division: 2000 / 16 = 125 each, so the total
// stays 2000 at 1 and at 16.
constexpr int kHandshakes = 2000;
constexpr int kConcurrentHandshakes = 16;

// ---- the provider, in-process: one JSON-RPC line in, one out ----

Task<void> provider_connection(UnixSocket socket, std::shared_ptr<std::atomic<std::uint64_t>> sessions) {
  std::string buffer;
  // Serves one request per connection: n counts the newline, and any bytes after it stay in the
  // buffer unused.
  auto [ec, n] = co_await asio::async_read_until(socket, asio::dynamic_buffer(buffer), '\n', use_tuple);
  if (ec) co_return;
  // n - 1 drops the newline from what is parsed.
  auto request = json::parse_strict(std::string_view(buffer.data(), n - 1));
  // An unparsable line ends the connection with no reply.
  if (!request) co_return;
  const std::string method = (**request)["method"].get<std::string>();
  json::Json result = json::Json::object();
  // Each session gets a distinct token from the counter shared by all connections (tok-0, tok-1,
  // ...); the other fields are fixed placeholders.
  if (method == "zarn.server.create_session") {
    result["session_token"] = fmt::format("tok-{}", sessions->fetch_add(1));
    result["server_ephemeral_pub"] = "spub";
    result["challenge"] = "ch";
  } else if (method == "zarn.server.verify") {
    result["verified"] = true;
    result["cipher"] = "chacha20-poly1305";
  }
  json::Json reply = json::Json::object();
  reply["jsonrpc"] = "2.0";
  reply["result"] = std::move(result);
  // The reply echoes the request's id, whatever its type.
  reply["id"] = (**request)["id"];
  const std::string line = json::to_compact(reply) + "\n";
  // A write error is ignored; the socket closes when the coroutine returns.
  co_await asio::async_write(socket, asio::buffer(line), use_tuple);
}

// Binds the acceptor on the worker executor, so accepting and answering run on the runtime's
// worker CPUs, beside the server under test.
Task<void> provider_server(asio::any_io_executor workers, std::string path) {
  asio::local::stream_protocol::acceptor acceptor(workers, UnixEndpoint(path));
  // One counter for the whole server keeps tokens unique across connections and across the run.
  auto sessions = std::make_shared<std::atomic<std::uint64_t>>(0);
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(workers, use_tuple);
    // The first accept error ends the loop and stops serving.
    if (ec) co_return;
    rt::spawn(workers, provider_connection(std::move(socket), sessions), "provider connection");
  }
}

// ---- the client side ----

// Fills the first four bytes of `out` with the length of what follows them.
void put_length_prefix(std::string& out) {
  // Big-endian: a 5-byte payload in a 9-byte string gets the header 00 00 00 05. `out` must
  // already hold the four header bytes.
  const auto n = static_cast<std::uint32_t>(out.size() - 4);
  out[0] = static_cast<char>(n >> 24);
  out[1] = static_cast<char>(n >> 16);
  out[2] = static_cast<char>(n >> 8);
  out[3] = static_cast<char>(n);
}

std::string frame(std::string_view payload) {
  std::string out(4, '\0');
  out.append(payload);
  put_length_prefix(out);
  return out;
}

// Reads exactly four header bytes, then exactly that many payload bytes, with no read-ahead. It is
// used only for the handshake's two frames, which precede any other traffic.
Task<std::string> read_frame(UnixSocket& socket) {
  std::uint8_t header[4];
  co_await asio::async_read(socket, asio::buffer(header), asio::use_awaitable);
  const std::uint32_t n = (std::uint32_t{header[0]} << 24) | (std::uint32_t{header[1]} << 16) |
                          (std::uint32_t{header[2]} << 8) | header[3];
  std::string payload(n, '\0');
  co_await asio::async_read(socket, asio::buffer(payload), asio::use_awaitable);
  co_return payload;
}

// The client reads through a buffer of its own (one read per small frame),
// so that what the figures show is the server's side.
Task<std::string> read_frame_buffered(UnixSocket& socket, std::string& buffer) {
  // Reads until the buffer holds at least n bytes; a read may bring in part of the next frame,
  // which stays in the buffer.
  auto need = [&](std::size_t n) -> Task<void> {
    while (buffer.size() < n) {
      char chunk[8192];
      const std::size_t got = co_await socket.async_read_some(asio::buffer(chunk), asio::use_awaitable);
      buffer.append(chunk, got);
    }
  };
  co_await need(4);
  const auto* h = reinterpret_cast<const std::uint8_t*>(buffer.data());
  const std::uint32_t n = (std::uint32_t{h[0]} << 24) | (std::uint32_t{h[1]} << 16) | (std::uint32_t{h[2]} << 8) | h[3];
  co_await need(4 + std::size_t{n});
  std::string payload = buffer.substr(4, n);
  // Only this frame's bytes are erased, so bytes of a following frame already read are kept for
  // the next call.
  buffer.erase(0, 4 + std::size_t{n});
  co_return payload;
}

// Only a view: the string must outlive the span.
std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Handshake and negotiation on a fresh connection; the keys it agreed.
Task<zarn::SessionKeys> open_sealed(UnixSocket& socket) {
  // The two leading bytes differ from the plain client's, and a framed hello follows. The server's
  // first frame is read only to consume it.
  std::string hello = "\xec\x02" + frame(R"({"client_ephemeral_pub":"cpub"})");
  co_await asio::async_write(socket, asio::buffer(hello), asio::use_awaitable);
  co_await read_frame(socket);
  const std::string answer = frame(R"({"response":"r","preferred_cipher":"chacha20-poly1305"})");
  co_await asio::async_write(socket, asio::buffer(answer), asio::use_awaitable);
  // The completing frame carries the session_id that the negotiation must name.
  const auto complete = json::parse_strict(co_await read_frame(socket));
  const std::string session = (**complete)["session_id"].get<std::string>();

  // A fixed 16-byte nonce; with the fixed seed, the keys differ between sessions only through the
  // server's nonce.
  const std::vector<std::uint8_t> client_nonce(16, 0x5a);
  // Negotiation is a newline-ended JSON-RPC line, not a length-prefixed frame.
  const std::string negotiate = fmt::format(
      R"({{"jsonrpc":"2.0","method":"zarn.negotiate","params":{{"session_id":"{}","client_nonce":"{}","ciphers":["chacha20-poly1305"]}},"id":1}})",
      session, base64::encode(client_nonce)) + "\n";
  co_await asio::async_write(socket, asio::buffer(negotiate), asio::use_awaitable);
  std::string line;
  const auto n = co_await asio::async_read_until(socket, asio::dynamic_buffer(line), '\n', asio::use_awaitable);
  const auto reply = json::parse_strict(std::string_view(line.data(), n - 1));
  const auto server_nonce = base64::decode((**reply)["result"]["server_nonce"].get<std::string>());
  // Keys are derived locally from the shared seed and both nonces; only server_nonce comes from
  // the reply.
  const auto handshake_key = zarn::handshake_key_from_seed(kSeed);
  co_return *zarn::derive_session_keys(*handshake_key, client_nonce, *server_nonce);
}

enum class Mode { Plain, Sealed };

Task<void> client(std::string path, Mode mode, int warmup, int count, std::vector<double>* latencies_us) {
  // The socket runs on the strand that run_clients gave this coroutine.
  UnixSocket socket(co_await asio::this_coro::executor);
  co_await socket.async_connect(UnixEndpoint(path), asio::use_awaitable);
  const std::string request = R"({"jsonrpc":"2.0","method":"health.liveness","id":1})";
  zarn::SessionKeys keys;
  if (mode == Mode::Sealed) {
    keys = co_await open_sealed(socket);
  } else {
    // A plain client skips the handshake and sends only its own two bytes.
    co_await asio::async_write(socket, asio::buffer("\xec\x01", 2), asio::use_awaitable);
  }
  const std::string line = request + "\n";
  std::string buffer;
  // The client's own session ciphers, set up once like the server's.
  std::optional<zarn::FrameSealer> sealer;
  // Sealer and opener persist across requests, just as the server keeps one pair per session.
  std::optional<zarn::FrameOpener> opener;
  if (mode == Mode::Sealed) {
    sealer.emplace(keys.client_to_server());
    opener.emplace(keys.server_to_client());
  }
  std::string out;
  std::string reply;
  // All warmup + count requests go over the same connection, but only those after the warm-up are
  // recorded.
  for (int i = 0; i < warmup + count; ++i) {
    const auto start = Clock::now();
    if (mode == Mode::Plain) {
      co_await asio::async_write(socket, asio::buffer(line), asio::use_awaitable);
      const auto n = co_await asio::async_read_until(socket, asio::dynamic_buffer(buffer), '\n', asio::use_awaitable);
      buffer.erase(0, n);
    } else {
      // Four placeholder bytes go first. put_length_prefix then counts everything after them,
      // which here is the sealed request, as the frame.
      out.assign(4, '\0');
      if (!sealer->seal(bytes_of(request), out)) throw std::runtime_error("request did not seal");
      put_length_prefix(out);
      co_await asio::async_write(socket, asio::buffer(out), asio::use_awaitable);
      const std::string payload = co_await read_frame_buffered(socket, buffer);
      if (!opener->open(bytes_of(payload), reply)) throw std::runtime_error("reply did not open");
    }
    // Each sample spans one send and its reply, in microseconds.
    if (i >= warmup) latencies_us->push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
}

// The clients at once on a context of their own, on threads pinned to the
// client CPUs: one thread for one connection, one per CPU for more.
template <class Spawn>
double run_clients(int connections, const bench::Cpus& client_cpus, Spawn spawn) {
  asio::io_context clients;
  // The clock starts before the spawns, so the time includes connecting and, when sealed, the
  // handshake.
  const auto start = Clock::now();
  for (int c = 0; c < connections; ++c) {
    // Each connection gets its own strand. An exception is rethrown out of run() on a client
    // thread, where it escapes the thread function and std::terminate ends the process.
    asio::co_spawn(asio::make_strand(clients), spawn(c), [](std::exception_ptr e) {
      if (e) std::rethrow_exception(e);
    });
  }
  std::vector<std::thread> threads;
  // For example, with 8 client CPUs, 64 connections share 8 threads. A single connection always
  // gets one thread.
  const std::size_t client_threads = connections == 1 ? 1 : std::max<std::size_t>(1, client_cpus.size());
  for (std::size_t t = 0; t < client_threads; ++t) {
    threads.emplace_back([&clients, &client_cpus] {
      bench::pin_to(client_cpus);
      clients.run();
    });
  }
  // run() returns once every client coroutine has finished, so the joins end the timing.
  for (auto& t : threads) t.join();
  return std::chrono::duration<double>(Clock::now() - start).count();
}

struct Result {
  double p50_us = 0;
  double p99_us = 0;
  double per_second = 0;
};

// Sorts a copy and picks the nearest rank: 5 values at p = 0.5 give index 2.5 truncated to 2, and
// 5000 values at p = 0.99 give 4949.01 + 0.5 truncated to 4949.
double percentile(std::vector<double> values, double p) {
  std::sort(values.begin(), values.end());
  const auto index = static_cast<std::size_t>(p * static_cast<double>(values.size() - 1) + 0.5);
  return values[std::min(index, values.size() - 1)];
}

// The rate counts warm-up requests as well, since `seconds` covers them: one connection gives
// (5000 + 100) / seconds.
Result measure_round(const std::string& path, const bench::Cpus& client_cpus, Mode mode, int connections, int each) {
  std::vector<std::vector<double>> latencies(static_cast<std::size_t>(connections));
  const double seconds = run_clients(connections, client_cpus, [&](int c) {
    return client(path, mode, kWarmup, each, &latencies[static_cast<std::size_t>(c)]);
  });
  std::vector<double> all;
  for (const auto& l : latencies) all.insert(all.end(), l.begin(), l.end());
  return Result{percentile(all, 0.5), percentile(all, 0.99),
                static_cast<double>(all.size() + static_cast<std::size_t>(connections * kWarmup)) / seconds};
}

// Each figure takes its median on its own (index 2 of 5 sorted), so p50, p99 and rate may come
// from different rounds.
Result median_of(std::vector<Result> rounds) {
  Result out;
  std::vector<double> p50, p99, rate;
  for (const auto& r : rounds) {
    p50.push_back(r.p50_us);
    p99.push_back(r.p99_us);
    rate.push_back(r.per_second);
  }
  return Result{percentile(p50, 0.5), percentile(p99, 0.5), percentile(rate, 0.5)};
}

// Sessions opened one after another on `parallel` connections at a time.
double handshakes_per_second(const std::string& path, const bench::Cpus& client_cpus, int parallel) {
  // Every handshake uses a new connection, and the socket closes at the end of each iteration.
  const int each = kHandshakes / parallel;
  const double seconds = run_clients(parallel, client_cpus, [&](int) -> Task<void> {
    for (int i = 0; i < each; ++i) {
      UnixSocket socket(co_await asio::this_coro::executor);
      co_await socket.async_connect(UnixEndpoint(path), asio::use_awaitable);
      co_await open_sealed(socket);
    }
  });
  // Uses each * parallel, not kHandshakes, so any remainder of the division is not counted.
  return static_cast<double>(each * parallel) / seconds;
}

void wait_for_socket(const std::string& path) {
  // Polls for at most 1000 x 5 ms = 5 s and returns silently if the path never appears.
  for (int i = 0; i < 1000 && !std::filesystem::exists(path); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

void measure(const std::string& path, const bench::Placement& cpus, std::size_t workers) {
  fmt::print("server on CPUs {} ({} workers), clients on CPUs {}\n", bench::cpus_text(cpus.server), workers,
             bench::cpus_text(cpus.clients));
  fmt::print("{} rounds; health.liveness, {} requests on one connection, {} x {} on {}; medians\n", kRounds,
             kSingleRequests, kManyConnections, kManyRequestsEach, kManyConnections);
  fmt::print("{:<10} {:>5} {:>9} {:>9} {:>10} {:>11}\n", "framing", "conns", "p50 us", "p99 us", "req/s", "p50/plain");
  // Plain and sealed rounds alternate inside one loop, so the two series interleave in time.
  for (const auto& [connections, each] : {std::pair{1, kSingleRequests}, std::pair{kManyConnections, kManyRequestsEach}}) {
    std::vector<Result> plain, sealed;
    for (int r = 0; r < kRounds; ++r) {
      plain.push_back(measure_round(path, cpus.clients, Mode::Plain, connections, each));
      sealed.push_back(measure_round(path, cpus.clients, Mode::Sealed, connections, each));
    }
    const Result p = median_of(plain);
    const Result s = median_of(sealed);
    fmt::print("{:<10} {:>5} {:>9.1f} {:>9.1f} {:>10.0f} {:>10.2f}x\n", "plain", connections, p.p50_us, p.p99_us,
               p.per_second, 1.0);
    fmt::print("{:<10} {:>5} {:>9.1f} {:>9.1f} {:>10.0f} {:>10.2f}x\n", "sealed", connections, s.p50_us, s.p99_us,
               s.per_second, s.p50_us / p.p50_us);
  }
  for (const int parallel : {1, kConcurrentHandshakes}) {
    fmt::print("handshake + negotiation, {:>2} at a time: {:.0f} per second ({} sessions)\n", parallel,
               handshakes_per_second(path, cpus.clients, parallel), kHandshakes);
  }
}

}  // namespace

int main() {
  // Pinning here happens before the runtime is built, so the threads it starts inherit the server
  // CPUs.
  const bench::Placement cpus = bench::placement();
  // The runtime's workers (one per CPU it may run on) inherit this; the
  // client threads pin themselves to theirs.
  bench::pin_to(cpus.server);

  // mkdtemp rewrites the XXXXXX in place, and the socket paths are built from the result.
  char dir_template[] = "/tmp/corvelin-session-bench-XXXXXX";
  if (::mkdtemp(dir_template) == nullptr) return 1;
  const std::string dir = dir_template;
  const std::string provider = dir + "/zarn.sock";
  ::setenv("TESSALINE_SOCKET_DIR", dir.c_str(), 1);
  ::setenv("CORVELIN_DATA_DIR", "", 1);
  ::setenv("FAMILY_ID", "bench", 1);
  ::setenv("FAMILY_SEED", std::string(kSeed).c_str(), 1);
  ::setenv("ZARN_PROVIDER_SOCKET", provider.c_str(), 1);

  // The runtime is built after the environment is set and after pinning.
  auto runtime = rt::Runtime::build();
  if (!runtime) return 1;
  auto& rt_ = **runtime;

  auto core = bench::started_core(rt_);
  if (!core) return 1;

  // The provider is started, and its socket awaited, before the server whose configuration names
  // it through ZARN_PROVIDER_SOCKET.
  rt::spawn(rt_.executor(), provider_server(rt_.executor(), provider), "provider");
  wait_for_socket(provider);
  const std::string path = dir + "/corvelin.sock";
  ipc::IpcServerConfig config;
  config.core = *core;
  config.bind = "127.0.0.1";
  config.socket = path;
  config.mode = server::BindMode::UdsOnly;
  // Spawned as joinable, so main can later wait for the server to stop and read its outcome.
  auto serving = rt::spawn_joinable(rt_.executor(), ipc::run_ipc_server(std::move(config)), "server");
  wait_for_socket(path);

  measure(path, cpus, rt_.worker_count());

  ::kill(::getpid(), SIGTERM);
  // The process signals itself, then blocks until the server coroutine ends.
  auto stopped = rt_.block_on(serving.join());
  rt_.shutdown();
  std::filesystem::remove_all(dir);
  // Exits 0 only when the join yields a value and that value is true.
  return stopped && *stopped ? 0 : 1;
}

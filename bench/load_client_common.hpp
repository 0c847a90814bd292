#pragma once
// What the two load clients (one blocking thread per connection, and
// connections multiplexed over a few epoll threads) share, so that they put
// the same requests to a server and judge its replies alike: the requests
// and the answers they expect, the connection to the socket, the command
// line, and the one result line.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <expected>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "bench/cpu_placement.hpp"

namespace corvelin::bench::load {

using Clock = std::chrono::steady_clock;

// A reply that does not come within this long is a failure, not a wait.
constexpr int kReplyTimeoutSeconds = 10;
constexpr long kDefaultWarmup = 100;

struct Protocol {
  std::string name;
  std::string greeting;  // sent once after connecting
  std::string request;
  bool framed = false;   // replies are length-prefixed frames, not lines
  std::string reply;     // a frame's whole payload; a line's start
  std::string line_end;  // a line's end, before its line feed
};

inline std::string frame(std::string_view payload) {
  const auto n = static_cast<std::uint32_t>(payload.size());
  return std::string{static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                     static_cast<char>(n)} +
         std::string(payload);
}

inline Protocol jsonrpc() {
  // The two signal bytes choose JSON-RPC on the main socket.
  return {"jsonrpc", "\xec\x01",
          R"({"jsonrpc":"2.0","method":"health.liveness","id":1})"
          "\n",
          false, R"({"jsonrpc":"2.0","result":)", R"("id":1})"};
}

inline Protocol binrpc() {
  // A Request (0): deadline 30 s 0 ns, trace id of sixteen 0x11 bytes, span 0,
  // sampled, id 1, health_liveness (0). The reply: id 1, Ok (0), the
  // health_liveness reply (0), alive (1).
  const std::string payload = std::string{0, 30, 0} + std::string(16, '\x11') + std::string{0, 0, 1, 0};
  return {"binrpc", "", frame(payload), true, std::string{1, 0, 0, 1}, ""};
}

// The bytes the reply at the buffer's front takes (its line feed or length
// prefix included), 0 while it is not whole yet, or what is wrong with it.
inline std::expected<std::size_t, std::string> whole_reply(std::string_view buffer, const Protocol& protocol) {
  if (!protocol.framed) {
    const std::size_t end = buffer.find('\n');
    if (end == std::string_view::npos) return 0;
    const std::string_view line = buffer.substr(0, end);
    if (!line.starts_with(protocol.reply) || !line.ends_with(protocol.line_end)) {
      return std::unexpected("unexpected answer: " + std::string(line));
    }
    return end + 1;
  }
  if (buffer.size() < 4) return 0;
  std::uint32_t n = 0;
  for (std::size_t i = 0; i < 4; ++i) n = (n << 8) | static_cast<std::uint8_t>(buffer[i]);
  if (buffer.size() < 4 + static_cast<std::size_t>(n)) return 0;
  if (buffer.substr(4, n) != protocol.reply) return std::unexpected(std::string("unexpected binary answer"));
  return 4 + static_cast<std::size_t>(n);
}

[[noreturn]] inline void fail(int connection, std::string_view what) {
  std::fprintf(stderr, "connection %d: %.*s\n", connection, static_cast<int>(what.size()), what.data());
  std::fflush(stderr);
  // Other connections are mid-request and other threads wait for them: end
  // the process here rather than unwind.
  std::_Exit(1);
}

// Sends the whole of `bytes` on a blocking socket.
inline void send_all(int connection, int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) fail(connection, std::string("send: ") + std::strerror(errno));
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

// A blocking connection to the socket at `path`, the protocol's greeting sent.
inline int connect_to(int connection, const std::string& path, const Protocol& protocol) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) fail(connection, "socket path too long");
  std::memcpy(addr.sun_path, path.data(), path.size());
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    fail(connection, std::string("connect ") + path + ": " + std::strerror(errno));
  }
  if (!protocol.greeting.empty()) send_all(connection, fd, protocol.greeting);
  return fd;
}

// A count given on the command line; -1 when it is not one.
inline long count_arg(std::string_view text) {
  long n = -1;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  return !text.empty() && ec == std::errc{} && end == text.data() + text.size() && n >= 0 ? n : -1;
}

struct Run {
  std::string path;
  Protocol protocol;
  long connections = 0;
  long each = 0;    // timed requests per connection
  long warmup = 0;  // requests per connection before the timed part
  bool ready = false;
};

// `<socket> <jsonrpc|binrpc> <connections> <requests each> [warm-up each] [--ready]`;
// nothing when the arguments are not that.
inline std::optional<Run> parse_run(std::vector<std::string_view> args) {
  Run run;
  run.ready = std::erase(args, "--ready") > 0;
  if (args.size() < 4 || args.size() > 5 || (args[1] != "jsonrpc" && args[1] != "binrpc")) return std::nullopt;
  run.path = std::string(args[0]);
  run.protocol = args[1] == "jsonrpc" ? jsonrpc() : binrpc();
  run.connections = count_arg(args[2]);
  run.each = count_arg(args[3]);
  run.warmup = args.size() == 5 ? count_arg(args[4]) : kDefaultWarmup;
  if (run.connections < 1 || run.each < 0 || run.warmup < 0) return std::nullopt;
  return run;
}

// With --ready: says so once every connection has warmed up and waits for a
// line on standard input before the timed part.
inline void wait_for_go(const Run& run) {
  if (!run.ready) return;
  std::cout << "ready" << std::endl;
  std::string line;
  std::getline(std::cin, line);
}

inline double percentile(const std::vector<double>& sorted, double p) {
  if (sorted.empty()) return 0;
  const auto index = static_cast<std::size_t>(p * static_cast<double>(sorted.size() - 1) + 0.5);
  return sorted[std::min(index, sorted.size() - 1)];
}

// The result line: the latencies of every timed request (µs, in any order,
// one list per connection or thread), over `seconds` of the timed part.
inline void report(const Run& run, std::string_view client, const std::vector<std::vector<double>>& latencies,
                   double seconds, const Cpus& cpus, std::string_view extra = {}) {
  std::vector<double> all;
  all.reserve(static_cast<std::size_t>(run.connections * run.each));
  for (const auto& l : latencies) all.insert(all.end(), l.begin(), l.end());
  std::sort(all.begin(), all.end());
  std::printf(
      "client=%.*s protocol=%s connections=%ld requests=%zu seconds=%.3f req/s=%.0f p50_us=%.1f p99_us=%.1f "
      "cpus=%s%s%.*s\n",
      static_cast<int>(client.size()), client.data(), run.protocol.name.c_str(), run.connections, all.size(),
      seconds, all.empty() ? 0.0 : static_cast<double>(all.size()) / seconds, percentile(all, 0.50),
      percentile(all, 0.99), cpus_text(cpus).c_str(), extra.empty() ? "" : " ", static_cast<int>(extra.size()),
      extra.data());
}

}  // namespace corvelin::bench::load

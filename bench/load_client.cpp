// A load generator against a `corvelin-server server` already running, so
// that two server executables (a build before a change and one after) meet
// the same client: JSON-RPC health.liveness on the main socket or binary RPC
// health_liveness on the binary socket, from N connections at once, each a
// blocking thread sending one request and waiting for its reply. The threads
// run on BENCH_CLIENT_CPUS (by default the second half of the process's
// CPUs, as the in-process benches place their clients).
//
//   bench_load_client <socket> <jsonrpc|binrpc> <connections> <requests each> [warm-up each] [--ready]
//
// Every connection connects and sends its warm-up requests (100 by default)
// before the timed part starts for all of them at once; the result is one
// line of key=value fields on standard output (req/s over the timed part,
// all connections together; p50 and p99 latency in µs). With --ready the
// client prints "ready" once warmed up and waits for a line on its standard
// input before the timed part, so that a counter can be started on the
// server in between. A wrong or missing answer ends the process with 1.
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <barrier>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bench/cpu_placement.hpp"

namespace {

using Clock = std::chrono::steady_clock;

// A reply that does not come within this long is a failure, not a wait.
constexpr int kReplyTimeoutSeconds = 10;
constexpr int kDefaultWarmup = 100;

struct Protocol {
  std::string greeting;  // sent once after connecting
  std::string request;
  bool framed = false;   // replies are length-prefixed frames, not lines
  std::string reply;     // a frame's whole payload; a line's start
  std::string line_end;  // a line's end, before its line feed
};

std::string frame(std::string_view payload) {
  const auto n = static_cast<std::uint32_t>(payload.size());
  return std::string{static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                     static_cast<char>(n)} +
         std::string(payload);
}

Protocol jsonrpc() {
  // The two signal bytes choose JSON-RPC on the main socket.
  return {"\xec\x01", R"({"jsonrpc":"2.0","method":"health.liveness","id":1})"
                      "\n",
          false, R"({"jsonrpc":"2.0","result":)", R"("id":1})"};
}

Protocol binrpc() {
  // A Request (0): deadline 30 s 0 ns, trace id of sixteen 0x11 bytes, span 0,
  // sampled, id 1, health_liveness (0). The reply: id 1, Ok (0), the
  // health_liveness reply (0), alive (1).
  const std::string payload = std::string{0, 30, 0} + std::string(16, '\x11') + std::string{0, 0, 1, 0};
  return {"", frame(payload), true, std::string{1, 0, 0, 1}, ""};
}

[[noreturn]] void fail(int connection, std::string_view what) {
  std::fprintf(stderr, "connection %d: %.*s\n", connection, static_cast<int>(what.size()), what.data());
  std::fflush(stderr);
  // Other connections are mid-request and the barrier waits for them all:
  // end the process here rather than unwind.
  std::_Exit(1);
}

class Connection {
 public:
  Connection(int id, const std::string& path, const Protocol& protocol) : id_(id), protocol_(protocol) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path.size() >= sizeof addr.sun_path) fail(id_, "socket path too long");
    std::memcpy(addr.sun_path, path.data(), path.size());
    const timeval timeout{kReplyTimeoutSeconds, 0};
    if (fd_ < 0 || ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout) != 0 ||
        ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      fail(id_, std::string("connect ") + path + ": " + std::strerror(errno));
    }
    if (!protocol_.greeting.empty()) send_all(protocol_.greeting);
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection() { ::close(fd_); }

  void round_trip() {
    send_all(protocol_.request);
    const std::size_t n = protocol_.framed ? take_frame() : take_line();
    buffer_.erase(0, n);
  }

 private:
  void send_all(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) fail(id_, std::string("send: ") + std::strerror(errno));
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
  }

  // Appends what the socket has, as the server's own readers do: one read
  // for a reply that came whole.
  void receive() {
    char chunk[4096];
    ssize_t n;
    do n = ::recv(fd_, chunk, sizeof chunk, 0);
    while (n < 0 && errno == EINTR);
    if (n == 0) fail(id_, "the server closed the connection");
    if (n < 0) fail(id_, std::string("recv: ") + std::strerror(errno));
    buffer_.append(chunk, static_cast<std::size_t>(n));
  }

  // The bytes the reply line takes at the buffer's front, its line feed included.
  std::size_t take_line() {
    std::size_t end;
    while ((end = buffer_.find('\n')) == std::string::npos) receive();
    const std::string_view line(buffer_.data(), end);
    if (!line.starts_with(protocol_.reply) || !line.ends_with(protocol_.line_end)) {
      fail(id_, std::string("unexpected answer: ") + std::string(line));
    }
    return end + 1;
  }

  std::size_t take_frame() {
    while (buffer_.size() < 4) receive();
    std::uint32_t n = 0;
    for (int i = 0; i < 4; ++i) n = (n << 8) | static_cast<std::uint8_t>(buffer_[static_cast<std::size_t>(i)]);
    while (buffer_.size() < 4 + static_cast<std::size_t>(n)) receive();
    if (std::string_view(buffer_).substr(4, n) != protocol_.reply) fail(id_, "unexpected binary answer");
    return 4 + static_cast<std::size_t>(n);
  }

  int id_;
  const Protocol& protocol_;
  int fd_ = -1;
  std::string buffer_;
};

double percentile(const std::vector<double>& sorted, double p) {
  if (sorted.empty()) return 0;
  const auto index = static_cast<std::size_t>(p * static_cast<double>(sorted.size() - 1) + 0.5);
  return sorted[std::min(index, sorted.size() - 1)];
}

// A count given on the command line; -1 when it is not one.
long count_arg(std::string_view text) {
  long n = -1;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  return !text.empty() && ec == std::errc{} && end == text.data() + text.size() && n >= 0 ? n : -1;
}

int usage() {
  std::fprintf(stderr,
               "usage: bench_load_client <socket> <jsonrpc|binrpc> <connections> <requests each> "
               "[warm-up each] [--ready]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string_view> args(argv + 1, argv + argc);
  const bool ready = std::erase(args, "--ready") > 0;
  if (args.size() < 4 || args.size() > 5 || (args[1] != "jsonrpc" && args[1] != "binrpc")) return usage();
  const std::string path(args[0]);
  const Protocol protocol = args[1] == "jsonrpc" ? jsonrpc() : binrpc();
  const long conns = count_arg(args[2]);
  const long each = count_arg(args[3]);
  const long warmup = args.size() == 5 ? count_arg(args[4]) : kDefaultWarmup;
  if (conns < 1 || each < 0 || warmup < 0) return usage();

  const auto cpus = corvelin::bench::placement().clients;
  corvelin::bench::pin_to(cpus);

  // Two meeting points for the connections and this thread: every connection
  // warmed up, then the start of the timed part, whose time the second one's
  // completion takes.
  Clock::time_point start;
  std::barrier warmed(conns + 1);
  std::barrier go(conns + 1, [&start]() noexcept { start = Clock::now(); });
  std::vector<std::vector<double>> latencies(static_cast<std::size_t>(conns));
  std::vector<std::thread> threads;
  for (long c = 0; c < conns; ++c) {
    threads.emplace_back([&, c] {
      Connection connection(static_cast<int>(c), path, protocol);
      for (long i = 0; i < warmup; ++i) connection.round_trip();
      auto& mine = latencies[static_cast<std::size_t>(c)];
      mine.reserve(static_cast<std::size_t>(each));
      warmed.arrive_and_wait();
      go.arrive_and_wait();
      for (long i = 0; i < each; ++i) {
        const auto sent = Clock::now();
        connection.round_trip();
        mine.push_back(std::chrono::duration<double, std::micro>(Clock::now() - sent).count());
      }
    });
  }
  warmed.arrive_and_wait();
  if (ready) {
    std::cout << "ready" << std::endl;
    std::string line;
    std::getline(std::cin, line);
  }
  go.arrive_and_wait();
  for (auto& t : threads) t.join();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();

  std::vector<double> all;
  all.reserve(static_cast<std::size_t>(conns * each));
  for (const auto& l : latencies) all.insert(all.end(), l.begin(), l.end());
  std::sort(all.begin(), all.end());
  std::printf("protocol=%s connections=%ld requests=%zu seconds=%.3f req/s=%.0f p50_us=%.1f p99_us=%.1f cpus=%s\n",
              std::string(args[1]).c_str(), conns, all.size(), seconds,
              all.empty() ? 0.0 : static_cast<double>(all.size()) / seconds, percentile(all, 0.50),
              percentile(all, 0.99), corvelin::bench::cpus_text(cpus).c_str());
  return 0;
}

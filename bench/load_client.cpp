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
// bench_load_client_epoll puts the same load through a few event loops.
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <barrier>
#include <thread>

#include "bench/load_client_common.hpp"

namespace {

using namespace corvelin::bench::load;

class Connection {
 public:
  Connection(int id, const Run& run) : id_(id), protocol_(run.protocol), fd_(connect_to(id, run.path, protocol_)) {
    const timeval timeout{kReplyTimeoutSeconds, 0};
    if (::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout) != 0) {
      fail(id_, std::string("SO_RCVTIMEO: ") + std::strerror(errno));
    }
  }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection() { ::close(fd_); }

  void round_trip() {
    send_all(id_, fd_, protocol_.request);
    for (;;) {
      const auto n = whole_reply(buffer_, protocol_);
      if (!n) fail(id_, n.error());
      if (*n > 0) {
        buffer_.erase(0, *n);
        return;
      }
      receive();
    }
  }

 private:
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

  int id_;
  const Protocol& protocol_;
  int fd_;
  std::string buffer_;
};

}  // namespace

int main(int argc, char** argv) {
  const auto run = parse_run({argv + 1, argv + argc});
  if (!run) {
    std::fprintf(stderr,
                 "usage: bench_load_client <socket> <jsonrpc|binrpc> <connections> <requests each> "
                 "[warm-up each] [--ready]\n");
    return 2;
  }
  const auto cpus = corvelin::bench::placement().clients;
  corvelin::bench::pin_to(cpus);

  // Two meeting points for the connections and this thread: every connection
  // warmed up, then the start of the timed part, whose time the second one's
  // completion takes.
  Clock::time_point start;
  std::barrier warmed(run->connections + 1);
  std::barrier go(run->connections + 1, [&start]() noexcept { start = Clock::now(); });
  std::vector<std::vector<double>> latencies(static_cast<std::size_t>(run->connections));
  std::vector<std::thread> threads;
  for (long c = 0; c < run->connections; ++c) {
    threads.emplace_back([&, c] {
      Connection connection(static_cast<int>(c), *run);
      for (long i = 0; i < run->warmup; ++i) connection.round_trip();
      auto& mine = latencies[static_cast<std::size_t>(c)];
      mine.reserve(static_cast<std::size_t>(run->each));
      warmed.arrive_and_wait();
      go.arrive_and_wait();
      for (long i = 0; i < run->each; ++i) {
        const auto sent = Clock::now();
        connection.round_trip();
        mine.push_back(std::chrono::duration<double, std::micro>(Clock::now() - sent).count());
      }
    });
  }
  warmed.arrive_and_wait();
  wait_for_go(*run);
  go.arrive_and_wait();
  for (auto& t : threads) t.join();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  report(*run, "blocking", latencies, seconds, cpus);
  return 0;
}

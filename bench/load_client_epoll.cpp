// The load of bench_load_client (the same requests, replies, warm-up, timed
// part and result line) put to the server as an event-driven client puts
// it: the N connections are non-blocking sockets shared out among a few
// threads, each thread waiting on its own epoll set for whichever of its
// connections has something to read. Each connection keeps one request in
// flight and sends the next as soon as its reply is whole, from the loop
// that read it. A server that does well only when each client connection has
// a thread of its own waiting in recv shows it here.
//
//   bench_load_client_epoll <socket> <jsonrpc|binrpc> <connections> <requests each> [warm-up each]
//                           [--ready] [--threads N]
//
// The threads (default: one per client CPU, at most one per connection) run
// on BENCH_CLIENT_CPUS; connection c belongs to thread c mod N. Level-
// triggered readiness, one recv per readiness report: a reply that came
// whole takes one read, as in the blocking client.
#include <fcntl.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <barrier>
#include <thread>

#include "bench/load_client_common.hpp"

namespace {

using namespace corvelin::bench::load;

struct Connection {
  int id = 0;
  int fd = -1;
  std::string buffer;
  std::string_view unsent;  // the rest of the request being sent
  bool watching_out = false;
  long left = 0;            // requests still to make in this phase, the one in flight included
  Clock::time_point sent;
};

// One thread's connections and the epoll set it waits on.
class Loop {
 public:
  Loop(const Run& run, const std::vector<int>& ids) : protocol_(run.protocol), connections_(ids.size()) {
    epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
    if (epoll_ < 0) fail(ids.front(), std::string("epoll_create1: ") + std::strerror(errno));
    for (std::size_t i = 0; i < ids.size(); ++i) {
      Connection& c = connections_[i];
      c.id = ids[i];
      c.fd = connect_to(c.id, run.path, protocol_);
      if (::fcntl(c.fd, F_SETFL, ::fcntl(c.fd, F_GETFL) | O_NONBLOCK) != 0) {
        fail(c.id, std::string("O_NONBLOCK: ") + std::strerror(errno));
      }
      watch(c, EPOLL_CTL_ADD, EPOLLIN);
    }
  }
  Loop(const Loop&) = delete;
  Loop& operator=(const Loop&) = delete;
  ~Loop() {
    for (const Connection& c : connections_) ::close(c.fd);
    ::close(epoll_);
  }

  // Every connection makes `count` round trips, one in flight at a time; the
  // timed ones add their latency (µs) to `latencies`.
  void phase(long count, std::vector<double>* latencies) {
    latencies_ = latencies;
    if (count == 0) return;
    active_ = connections_.size();
    for (Connection& c : connections_) {
      c.left = count;
      send_request(c);
    }
    auto checked = Clock::now();
    epoll_event events[256];
    while (active_ > 0) {
      const int n = ::epoll_wait(epoll_, events, std::size(events), 1000);
      if (n < 0 && errno != EINTR) fail(connections_.front().id, std::string("epoll_wait: ") + std::strerror(errno));
      for (int i = 0; i < n; ++i) on_ready(*static_cast<Connection*>(events[i].data.ptr), events[i].events);
      if (const auto now = Clock::now(); now - checked >= std::chrono::seconds(1)) {
        checked = now;
        for (const Connection& c : connections_) {
          if (c.left > 0 && now - c.sent >= std::chrono::seconds(kReplyTimeoutSeconds)) {
            fail(c.id, "no reply within " + std::to_string(kReplyTimeoutSeconds) + " s");
          }
        }
      }
    }
  }

 private:
  void watch(Connection& c, int op, std::uint32_t events) {
    epoll_event event{};
    event.events = events;
    event.data.ptr = &c;
    if (::epoll_ctl(epoll_, op, c.fd, &event) != 0) fail(c.id, std::string("epoll_ctl: ") + std::strerror(errno));
  }

  void send_request(Connection& c) {
    c.sent = Clock::now();
    c.unsent = protocol_.request;
    flush(c);
  }

  // Sends what the socket takes; the rest waits for it to have room.
  void flush(Connection& c) {
    while (!c.unsent.empty()) {
      const ssize_t n = ::send(c.fd, c.unsent.data(), c.unsent.size(), MSG_NOSIGNAL);
      if (n > 0) {
        c.unsent.remove_prefix(static_cast<std::size_t>(n));
      } else if (n < 0 && errno == EAGAIN) {
        if (!c.watching_out) watch(c, EPOLL_CTL_MOD, EPOLLIN | EPOLLOUT);
        c.watching_out = true;
        return;
      } else if (n < 0 && errno != EINTR) {
        fail(c.id, std::string("send: ") + std::strerror(errno));
      }
    }
    if (c.watching_out) watch(c, EPOLL_CTL_MOD, EPOLLIN);
    c.watching_out = false;
  }

  void on_ready(Connection& c, std::uint32_t events) {
    if (events & EPOLLOUT) flush(c);
    if (!(events & (EPOLLIN | EPOLLHUP | EPOLLERR))) return;
    char chunk[4096];
    const ssize_t n = ::recv(c.fd, chunk, sizeof chunk, 0);
    if (n == 0) fail(c.id, "the server closed the connection");
    if (n < 0) {
      if (errno == EAGAIN || errno == EINTR) return;
      fail(c.id, std::string("recv: ") + std::strerror(errno));
    }
    c.buffer.append(chunk, static_cast<std::size_t>(n));
    for (;;) {
      const auto taken = whole_reply(c.buffer, protocol_);
      if (!taken) fail(c.id, taken.error());
      if (*taken == 0) return;
      c.buffer.erase(0, *taken);
      if (c.left == 0) fail(c.id, "an answer to no request");
      if (latencies_) latencies_->push_back(std::chrono::duration<double, std::micro>(Clock::now() - c.sent).count());
      if (--c.left > 0) {
        send_request(c);
      } else {
        --active_;
      }
    }
  }

  const Protocol& protocol_;
  int epoll_ = -1;
  std::vector<Connection> connections_;  // never resized: the epoll set points into it
  std::size_t active_ = 0;               // connections with a request in flight
  std::vector<double>* latencies_ = nullptr;
};

int usage() {
  std::fprintf(stderr,
               "usage: bench_load_client_epoll <socket> <jsonrpc|binrpc> <connections> <requests each> "
               "[warm-up each] [--ready] [--threads N]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string_view> args(argv + 1, argv + argc);
  long threads_asked = 0;
  if (const auto at = std::find(args.begin(), args.end(), "--threads"); at != args.end()) {
    threads_asked = at + 1 == args.end() ? -1 : count_arg(*(at + 1));
    if (threads_asked < 1) return usage();
    args.erase(at, at + 2);
  }
  const auto run = parse_run(args);
  if (!run) return usage();
  const auto cpus = corvelin::bench::placement().clients;
  corvelin::bench::pin_to(cpus);
  const long threads = std::min(run->connections,
                                threads_asked > 0 ? threads_asked : std::max<long>(1, static_cast<long>(cpus.size())));

  // As in the blocking client: every loop warmed up, then the timed part
  // starts for all of them at once.
  Clock::time_point start;
  std::barrier warmed(threads + 1);
  std::barrier go(threads + 1, [&start]() noexcept { start = Clock::now(); });
  std::vector<std::vector<double>> latencies(static_cast<std::size_t>(threads));
  std::vector<std::thread> loops;
  for (long t = 0; t < threads; ++t) {
    loops.emplace_back([&, t] {
      std::vector<int> ids;
      for (long c = t; c < run->connections; c += threads) ids.push_back(static_cast<int>(c));
      Loop loop(*run, ids);
      loop.phase(run->warmup, nullptr);
      auto& mine = latencies[static_cast<std::size_t>(t)];
      mine.reserve(ids.size() * static_cast<std::size_t>(run->each));
      warmed.arrive_and_wait();
      go.arrive_and_wait();
      loop.phase(run->each, &mine);
    });
  }
  warmed.arrive_and_wait();
  wait_for_go(*run);
  go.arrive_and_wait();
  for (auto& t : loops) t.join();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  report(*run, "epoll", latencies, seconds, cpus, "threads=" + std::to_string(threads));
  return 0;
}

/*
 * Tests the IPC listener's binding and accept loop against real Unix and TCP sockets, driven
 * through a task runner in the fixture. The fixture binds listeners, runs accept loops with a
 * handler that answers every JSON-RPC line with the connection's origin and source, and waits on
 * captured transport log lines. Tests connect raw clients and then check replies, log text, socket
 * files, errno, descriptor counts and reference counts. The cases cover path and address
 * validation, what may be replaced at a socket path, stopping and socket-file removal, peer
 * labels, how accept errors are handled, failures in a single connection, and how connections are
 * dealt to workers. Fake accept calls return either a descriptor or a negative errno, which lets a
 * test inject failures.
 */
#include "server/ipc/transport/listener.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "common/runtime.hpp"
#include "common/unique_fd.hpp"
#include "server/ipc/transport/socket_files.hpp"
#include "server/ipc/transport/accept_loop.hpp"
#include "server/ipc/connections.hpp"
#include "server/ipc/protocol_selection.hpp"
#include "support/socket_peer.hpp"
#include "support/eventually.hpp"
#include "support/line_handlers.hpp"
#include "support/log_capture.hpp"
#include "support/stderr_capture.hpp"
#include "support/task_runner.hpp"
#include "support/temp_dir.hpp"

namespace corvelin::ipc {
namespace {

using namespace std::chrono_literals;
using corvelin::ipc::testing::answering_every_line;
using corvelin::ipc::testing::handle_connection_with;
using corvelin::ipc::testing::SocketPeer;
using corvelin::testing::eventually;
using corvelin::testing::LogCapture;
using corvelin::testing::TempDir;

// Log target used to filter captured messages; every log assertion here compares only lines under
// this target.
constexpr std::string_view kTransport = "corvelin::ipc::transport";
// Built with an explicit length of 2 so the embedded NUL byte is kept; a view made from the
// literal alone would stop at the NUL.
constexpr std::string_view kProbe("\xEC\x00", 2);

// A connected client; its fd() is -1 on failure.
SocketPeer connect_to(const sockaddr* address, socklen_t len) {
  // The socket family comes from the address, so one helper serves AF_UNIX, IPv4 and IPv6; a
  // failed connect is reported through fd() rather than by throwing.
  SocketPeer client(::socket(address->sa_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (::connect(client.fd(), address, len) != 0) client.close();
  return client;
}

// Bytes are copied raw rather than as a C string, so a leading NUL (an abstract name) passes
// through; the zeroed struct supplies the terminator for shorter paths, and the full struct size
// is passed.
SocketPeer connect_unix(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.data(), path.size());
  return connect_to(reinterpret_cast<const sockaddr*>(&address), sizeof address);
}

// Uses the endpoint's own sockaddr and length, so IPv4 and IPv6 endpoints both work.
SocketPeer connect_tcp(const asio::ip::tcp::endpoint& at) {
  return connect_to(at.data(), static_cast<socklen_t>(at.size()));
}

// Consumes the peer: it sends the input, finishes sending, then reads until the other side closes,
// so the result is everything written back for that input.
std::string exchange(SocketPeer client, std::string_view input) {
  client.send(input);
  client.finish();
  return client.read_to_end();
}

// Counts the entries in /proc/self/fd, which ties this helper to Linux; the iterator's own
// descriptor is counted each time, so only differences from a baseline are meaningful.
std::size_t open_descriptors() {
  return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator("/proc/self/fd"), {}));
}

// Answers each JSON-RPC line with the connection's origin and source.
Task<LineOutcome> origin_reply(ConnectionContext context, ReplySink& sink) {
  // Produces e.g. "Loopback -" for a loopback TCP peer with no source; the trailing newline seen
  // in the tests is not written here.
  sink.text() += fmt::format("{} {}", origin_name(context.origin), context.source.value_or("-"));
  co_return LineOutcome{};
}

// The fixture holds the shared services, the connection handler, the log capture and the runner
// that drives every coroutine in these tests.
class ListenerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Shared so that each live connection's handler holds a reference, which lets tests count
    // connections through use_count.
    services_ = std::make_shared<const Services>();
    auto jsonrpc = answering_every_line(
        [](std::string, const ConnectionContext& context, ReplySink& sink) { return origin_reply(context, sink); });
    // Copies of services and the JSON-RPC handler are captured by value, so every connection task
    // started through this handler adds one use of services_.
    handler_ = [services = services_, jsonrpc = std::move(jsonrpc)](ConnectionStream stream, Peer peer) {
      return handle_connection_with(std::move(stream), std::move(peer), services, jsonrpc);
    };
  }

  std::expected<IpcListener, IoError> bind(const ListenAddress& address) {
    // A capture-free lambda coroutine that takes the address by value, so the coroutine frame owns
    // its copy and nothing it uses dangles after the call returns.
    return runner_.run([](ListenAddress a) -> Task<std::expected<IpcListener, IoError>> {
      co_return co_await bind_listener(std::move(a));
    }(address));
  }

  IpcListener bind_ok(const ListenAddress& address) {
    auto bound = bind(address);
    // Reports the bind error's display text as a non-fatal failure, so the test keeps running.
    if (!bound) ADD_FAILURE() << bound.error().display();
    return std::move(*bound);
  }

  // The path lives inside the per-test temporary directory, so tests do not share socket files.
  std::string socket_path() const { return (dir_.path() / "corvelin.sock").string(); }

  rt::JoinHandle<std::expected<void, TransportError>> serve(IpcListener listener,
                                                            detail::AcceptCall accept = detail::accept_connection) {
    // Joinable, so tests can check is_finished; the accept parameter defaults to the real accept,
    // and tests pass fakes that return a descriptor or a negative errno.
    return rt::spawn_joinable(runner_.executor(),
                              detail::run_accept_loop(std::move(listener), handler_, std::move(accept), unstopped()),
                              "accept");
  }

  // A stop nobody sets.
  std::shared_ptr<AcceptStop> unstopped() { return std::make_shared<AcceptStop>(runner_.executor()); }

  // Polls until an exact message appears at the given level under kTransport, and returns false if
  // eventually gives up first.
  bool logged(std::string_view level, const std::string& message) {
    return eventually([&] {
      for (const auto& m : logs_.messages(level, kTransport)) {
        if (m == message) return true;
      }
      return false;
    });
  }

  TempDir dir_;
  // Captures ipc logs down to debug level so the per-connection "accepted" lines are recorded.
  LogCapture logs_{"corvelin::ipc=debug"};
  std::shared_ptr<const Services> services_;
  ConnectionHandler handler_;
  // Declared last so it is destroyed first: the runtime stops before the handler, services, log
  // capture and temp directory it may still use.
  corvelin::testing::TaskRunner runner_;
};

TEST_F(ListenerTest, BindsAUnixSocketWhereverThePathLeadsAndOnlyThere) {
  // Parent directories a and b do not exist beforehand, yet binding must succeed and leave a
  // socket file there.
  const auto nested = dir_.path() / "a" / "b" / "c.sock";
  // A path with a NUL byte names no file: the part before the NUL is left alone.
  const auto before_nul = dir_.path() / "x";
  corvelin::testing::write_file(before_nul, "keep");
  // Length limits traced: a NUL plus 107 bytes (108 in all) binds as an abstract name, while 109
  // is refused; "/tmp/" plus 103 bytes (108 in all) is refused for a filesystem path.
  const struct {
    std::string path;
    std::optional<std::string> error;  // display text
  } cases[] = {
      {nested.string(), std::nullopt},
      {std::string("\0", 1) + std::string(107, 'a'), std::nullopt},
      {"/tmp/" + std::string(103, 'x'), "path must be shorter than SUN_LEN"},
      {before_nul.string() + std::string("\0y", 2), "paths must not contain interior null bytes"},
      {std::string("\0", 1) + std::string(108, 'a'), "abstract socket name must be shorter than SUN_LEN"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto bound = bind(UnixListenAddress{c.path});
    if (!c.error) {
      ASSERT_TRUE(bound.has_value()) << bound.error().display();
      EXPECT_EQ(bound->kind(), IpcListener::Kind::Unix);
      // Only filesystem paths get a file to stat; an abstract name begins with NUL and has none.
      if (c.path.front() != '\0') {
        struct stat st {};
        ASSERT_EQ(::stat(c.path.c_str(), &st), 0);
        EXPECT_TRUE(S_ISSOCK(st.st_mode));
      }
    } else {
      ASSERT_FALSE(bound.has_value());
      EXPECT_EQ(bound.error().display(), *c.error);
    }
  }
  // Shows that the refused NUL-containing path did not create, replace or rewrite the file at its
  // prefix.
  EXPECT_EQ(corvelin::testing::read_file(before_nul), "keep");
}

TEST_F(ListenerTest, OnlyASocketNothingAcceptsOnIsReplaced) {
  // Raw sockets at a path: one still listening (with `backlog`), or one whose
  // process has gone and left its file behind.
  auto listening_at = [](const std::string& path, int backlog) {
    // The returned descriptor decides the case: if it is kept the socket is live, and if it is
    // dropped the file stays behind with nothing listening on it.
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // At most sizeof sun_path minus 1 bytes are copied, leaving the zeroed final byte as
    // terminator.
    path.copy(address.sun_path, sizeof address.sun_path - 1);
    EXPECT_EQ(::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0) << path;
    EXPECT_EQ(::listen(fd.get(), backlog), 0);
    return fd;
  };
  // held keeps live listeners open until the test ends, and queued keeps the client that fills a
  // backlog-0 listener's queue.
  std::vector<UniqueFd> held;
  std::vector<SocketPeer> queued;
  // In the stale case the UniqueFd from listening_at is discarded at once; the symlink case is
  // refused even though its target is stale, because only a socket at the path itself may be
  // replaced.
  const struct {
    std::string name;
    std::function<void(const std::string&)> make;
    std::optional<IoError::Kind> refused;  // else bound
    std::string error;                     // display text, "{}" standing for the path
  } cases[] = {
      {"nothing", [](const std::string&) {}, std::nullopt, ""},
      {"stale socket", [&](const std::string& p) { listening_at(p, 4); }, std::nullopt, ""},
      {"regular file", [](const std::string& p) { corvelin::testing::write_file(p, "notes"); },
       IoError::Kind::AlreadyExists, "{} exists and is not a socket; it was left in place"},
      {"empty directory", [](const std::string& p) { std::filesystem::create_directory(p); },
       IoError::Kind::AlreadyExists, "{} exists and is not a socket; it was left in place"},
      {"link to a stale socket",
       [&](const std::string& p) {
         listening_at(p + ".real", 4);
         std::filesystem::create_symlink(p + ".real", p);
       },
       IoError::Kind::AlreadyExists, "{} exists and is not a socket; it was left in place"},
      {"live socket", [&](const std::string& p) { held.push_back(listening_at(p, 4)); }, IoError::Kind::AddrInUse,
       "another instance is listening on {}"},
      // A server too busy to take one more connection is still there.
      {"live socket with a full queue",
       [&](const std::string& p) {
         held.push_back(listening_at(p, 0));
         queued.push_back(connect_unix(p));
       },
       IoError::Kind::AddrInUse, "another instance is listening on {}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto path = (dir_.path() / (c.name + ".sock")).string();
    c.make(path);
    // Records what identity_of reports before binding, so a refusal can be shown to leave the path
    // exactly as it was.
    const auto before = identity_of(path);
    auto bound = bind(UnixListenAddress{path});
    if (!c.refused) {
      ASSERT_TRUE(bound.has_value()) << bound.error().display();
      // symlink_status checks the path itself, so a link pointing at a socket would not pass here.
      EXPECT_TRUE(std::filesystem::is_socket(std::filesystem::symlink_status(path)));
      // A connect succeeds once the new listener is bound and listening, even though no loop
      // accepts yet.
      EXPECT_GE(connect_unix(path).fd(), 0);
      continue;
    }
    ASSERT_FALSE(bound.has_value());
    EXPECT_EQ(bound.error().kind(), *c.refused);
    // fmt::runtime is needed because the format string is chosen at run time from the case table.
    EXPECT_EQ(bound.error().display(), fmt::format(fmt::runtime(c.error), path));
    EXPECT_EQ(identity_of(path), before);
  }
  // The refused regular file keeps its contents.
  EXPECT_EQ(corvelin::testing::read_file(dir_.path() / "regular file.sock"), "notes");
  // The live socket still takes connections.
  EXPECT_GE(connect_unix((dir_.path() / "live socket.sock").string()).fd(), 0);
}

TEST_F(ListenerTest, BindsTcpLiteralsDirectlyAndOtherHostsThroughTheResolver) {
  // Port 0 lets the system pick a free port, which tcp_local then reports.
  auto v4 = bind_ok(TcpListenAddress{"127.0.0.1", 0});
  ASSERT_TRUE(v4.tcp_local().has_value());
  EXPECT_EQ(v4.tcp_local()->address().to_string(), "127.0.0.1");
  // The port is taken: the second bind fails with the system's error.
  auto again = bind(TcpListenAddress{"127.0.0.1", v4.tcp_local()->port()});
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().kind(), IoError::Kind::AddrInUse);

  // localhost may resolve to either family, so only the loopback property is checked.
  auto resolved = bind_ok(TcpListenAddress{"localhost", 0});
  EXPECT_TRUE(resolved.tcp_local()->address().is_loopback());

  // The .invalid top-level domain never resolves, so the error comes from the lookup, not from
  // binding.
  auto unknown = bind(TcpListenAddress{"no-such-host.invalid", 9750});
  ASSERT_FALSE(unknown.has_value());
  EXPECT_TRUE(unknown.error().display().starts_with("failed to lookup address information: "))
      << unknown.error().display();

  // IPv6, where the host has it: bracketed literal, or bare through the resolver.
  for (const std::string host : {"[::1]", "::1"}) {
    auto v6 = bind(TcpListenAddress{host, 0});
    // Hosts without an IPv6 loopback report AddrNotAvailable; the skip then ends the whole test,
    // including the remaining loop passes.
    if (!v6 && v6.error().kind() == IoError::Kind::AddrNotAvailable) GTEST_SKIP() << "no IPv6 loopback";
    ASSERT_TRUE(v6.has_value()) << host << ": " << v6.error().display();
    EXPECT_EQ(v6->tcp_local()->address().to_string(), "::1");
  }
}

TEST_F(ListenerTest, AnnouncesEachListenerAndLabelsItsConnections) {
  auto unix_loop = serve(bind_ok(UnixListenAddress{socket_path()}));
  auto tcp = bind_ok(TcpListenAddress{"127.0.0.1", 0});
  // The endpoint is copied before the listener is moved into its loop.
  const auto tcp_at = *tcp.tcp_local();
  auto tcp_loop = serve(std::move(tcp));

  EXPECT_EQ(exchange(connect_unix(socket_path()), kProbe), kProbeReply);
  // Unix connections are logged without a peer address.
  EXPECT_TRUE(logged("DEBUG", "UDS connection accepted"));

  SocketPeer client = connect_tcp(tcp_at);
  ASSERT_GE(client.fd(), 0);
  sockaddr_in mine{};
  socklen_t len = sizeof mine;
  ::getsockname(client.fd(), reinterpret_cast<sockaddr*>(&mine), &len);
  EXPECT_EQ(exchange(std::move(client), "\xEC\x01x\n"), "Loopback -\n");
  EXPECT_TRUE(logged("DEBUG", fmt::format("TCP 127.0.0.1:{} connection accepted", ntohs(mine.sin_port))));

  auto ready = logs_.messages("INFO", kTransport);
  // The two loops announce in no fixed order, so both lines are sorted before comparing.
  std::sort(ready.begin(), ready.end());
  EXPECT_EQ(ready, (std::vector<std::string>{"IPC listener ready (G66) transport=\"tcp\"",
                                             "IPC listener ready (G66) transport=\"uds\""}));
  // Serving a connection does not end either loop.
  EXPECT_FALSE(unix_loop.is_finished());
  EXPECT_FALSE(tcp_loop.is_finished());
}

// Stopped, a listener's loop ends with a value and closes the listener: a
// client that connects afterwards is refused, and one that waited in the
// backlog is never handed to the handler.
TEST_F(ListenerTest, AStoppedListeningEndsItsLoopAndClosesTheListener) {
  // Atomic and shared, because the handler runs on runtime threads and its copies may outlive this
  // scope.
  auto handled = std::make_shared<std::atomic<int>>(0);
  const ConnectionHandler count = [handled](ConnectionStream, Peer) -> Task<void> {
    handled->fetch_add(1);
    co_return;
  };
  auto tcp = bind_ok(TcpListenAddress{"127.0.0.1", 0});
  const auto tcp_at = *tcp.tcp_local();
  // Constructing a Listening starts its accept loop on the executor.
  Listening tcp_listening(runner_.executor(), std::move(tcp), count, "tcp");
  Listening uds_listening(runner_.executor(), bind_ok(UnixListenAddress{socket_path()}), count, "uds");
  ASSERT_GE(connect_unix(socket_path()).fd(), 0);
  // One connection is handled before the stop, which shows the loops were accepting.
  ASSERT_TRUE(eventually([&] { return handled->load() == 1; }));

  for (auto* listening : {&tcp_listening, &uds_listening}) {
    listening->stop();
    listening->stop();  // a second stop changes nothing
    // ended() is awaited on the runner and yields the loop's result, which must be a value and not
    // an error.
    auto ended = runner_.run(listening->ended());
    EXPECT_TRUE(ended.has_value()) << ended.error().display();
  }
  EXPECT_LT(connect_tcp(tcp_at).fd(), 0);
  // Refusal rather than a hang shows the listening socket itself was closed; for the Unix case the
  // file is still there, but nothing listens on it.
  EXPECT_EQ(errno, ECONNREFUSED);
  EXPECT_LT(connect_unix(socket_path()).fd(), 0);
  EXPECT_EQ(errno, ECONNREFUSED);
  // Gives any late handler call time to show up before the count is checked.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(handled->load(), 1);
}

// The socket file outlives the stop (the server removes it after the core
// has stopped) and is removed in the step after, only while the path still
// names the file the listener bound; the same for a listener announced by
// the loop and one announced in its own words with its owner's stop.
TEST_F(ListenerTest, AStoppedListenersSocketFileIsRemovedOnlyWhileItIsStillOurs) {
  // The cases cover the path still holding the listener's own socket, the path emptied, the path
  // rebound by another listener, and the path replaced by a regular file; only the first may be
  // removed.
  const ConnectionHandler none = [](ConnectionStream, Peer) -> Task<void> { co_return; };
  const struct {
    std::string name;
    std::function<void(const std::string&)> after_stop;
    bool removed;
    bool file_left;  // something still at the path
  } cases[] = {
      {"still ours", [](const std::string&) {}, true, false},
      {"gone", [](const std::string& p) { ASSERT_EQ(::unlink(p.c_str()), 0); }, false, false},
      {"another instance's socket",
       [&](const std::string& p) {
         ASSERT_EQ(::unlink(p.c_str()), 0);
         // The new listener is dropped at once, but its socket file stays, so the path now names a
         // different file.
         ASSERT_TRUE(bind(UnixListenAddress{p}).has_value());
       },
       false, true},
      {"a regular file",
       [](const std::string& p) {
         ASSERT_EQ(::unlink(p.c_str()), 0);
         corvelin::testing::write_file(p, "notes");
       },
       false, true},
  };
  // Each case runs twice: once stopped through Listening::stop with the default options, and once
  // with announcement off and an external stop object that is triggered directly.
  for (const bool own_words : {false, true}) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name + (own_words ? ", announced in its own words" : ", announced by the loop"));
      const auto path = (dir_.path() / fmt::format("{}{}.sock", c.name, own_words ? " 2" : "")).string();
      ListeningOptions options;
      if (own_words) options = {.announce = false, .stop = unstopped()};
      // The stop is copied out before the options are passed, so the test can still trigger it
      // afterwards.
      const auto stop = options.stop;
      Listening listening(runner_.executor(), bind_ok(UnixListenAddress{path}), none, "uds", options);
      if (stop) {
        stop->stop();
      } else {
        listening.stop();
      }
      ASSERT_TRUE(runner_.run(listening.ended()).has_value());
      // The socket file is still present after the loop has ended; removal is a separate step.
      ASSERT_TRUE(std::filesystem::is_socket(std::filesystem::symlink_status(path)));
      c.after_stop(path);
      // Taken after the replacement, so the check below shows that remove_socket_file left the
      // newcomer untouched.
      const auto before = identity_of(path);

      auto removed = runner_.run(listening.remove_socket_file());
      ASSERT_TRUE(removed.has_value()) << removed.error().display();
      EXPECT_EQ(*removed, c.removed);
      EXPECT_EQ(identity_of(path).has_value(), c.file_left);
      if (c.file_left) {
        EXPECT_EQ(identity_of(path), before);
      }
      // Done once: a second step finds nothing to remove.
      EXPECT_EQ(runner_.run(listening.remove_socket_file()), false);
    }
  }
  for (const auto* name : {"a regular file.sock", "a regular file 2.sock"}) {
    EXPECT_EQ(corvelin::testing::read_file(dir_.path() / name), "notes");
  }

  // A TCP listener and an abstract socket have no file.
  for (auto address : {ListenAddress{TcpListenAddress{"127.0.0.1", 0}},
                       ListenAddress{UnixListenAddress{fmt::format("{}corvelin-listener-test-{}", '\0', ::getpid())}}}) {
    Listening listening(runner_.executor(), bind_ok(address), none, "no file");
    listening.stop();
    ASSERT_TRUE(runner_.run(listening.ended()).has_value());
    EXPECT_EQ(runner_.run(listening.remove_socket_file()), false);
  }
}

TEST_F(ListenerTest, AnIpv4PeerOfADualStackListenerIsRemoteByItsMappedAddress) {
  // "[::]" binds the IPv6 wildcard, which on a dual-stack host also takes IPv4 clients as mapped
  // addresses.
  auto any = bind(TcpListenAddress{"[::]", 0});
  if (!any) GTEST_SKIP() << "no IPv6: " << any.error().display();
  const auto port = any->tcp_local()->port();
  auto loop = serve(std::move(*any));
  SocketPeer client = connect_tcp(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), port));
  ASSERT_GE(client.fd(), 0);
  // The client connects over IPv4, so its own address fits a sockaddr_in.
  sockaddr_in mine{};
  socklen_t len = sizeof mine;
  ::getsockname(client.fd(), reinterpret_cast<sockaddr*>(&mine), &len);
  const std::string peer = fmt::format("[::ffff:127.0.0.1]:{}", ntohs(mine.sin_port));
  EXPECT_EQ(exchange(std::move(client), "\xEC\x01x\n"), "Remote " + peer + "\n");
  EXPECT_TRUE(logged("DEBUG", "TCP " + peer + " connection accepted"));
}

TEST_F(ListenerTest, ATcpPeerWhoseAddressCannotBeReadAtAcceptIsRemoteAndUnknown) {
  // The accepted descriptor is a Unix socket pair's end: it has no TCP peer
  // address, as a TCP peer that reset before the accept loop asked for it.
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  SocketPeer client(fds[1]);
  auto handed = std::make_shared<std::atomic<bool>>(false);
  // The first call returns the socket pair end without waiting for any client; every later call
  // falls through to the real accept.
  auto loop = serve(bind_ok(TcpListenAddress{"127.0.0.1", 0}), [handed, fd = fds[0]](int listener_fd) {
    return handed->exchange(true) ? detail::accept_connection(listener_fd) : fd;
  });
  // Because no TCP peer address can be read, the connection is still served and labeled "Remote
  // unknown".
  EXPECT_EQ(exchange(std::move(client), "\xEC\x01x\n"), "Remote unknown\n");
  EXPECT_TRUE(logged("DEBUG", "TCP unknown connection accepted"));
}

TEST_F(ListenerTest, TransientAcceptErrorsSlowAcceptingDownButDoNotEndIt) {
  for (const int error : {EMFILE, ENFILE, ENOBUFS, ENOMEM, ECONNABORTED, EPROTO, EINTR}) {
    SCOPED_TRACE(error);
    // Logs are cleared so each errno's single warning is counted on its own.
    logs_.clear();
    const auto path = (dir_.path() / fmt::format("t{}.sock", error)).string();
    auto listener = bind_ok(UnixListenAddress{path});
    // Connected before the loop starts, so the real accept finds it waiting once the failures are
    // used up.
    SocketPeer client = connect_unix(path);  // pending before the first accept
    auto failures = std::make_shared<std::atomic<int>>(3);
    auto loop = serve(std::move(listener), [failures, error](int fd) {
      // fetch_sub returns the old value: 3, 2 and 1 give three failures, and then 0 lets the real
      // accept run.
      return failures->fetch_sub(1) > 0 ? -error : detail::accept_connection(fd);
    });
    EXPECT_EQ(exchange(std::move(client), kProbe), kProbeReply);
    // Three failures within a second: one warning.
    EXPECT_EQ(logs_.messages("WARN", kTransport),
              std::vector<std::string>{
                  fmt::format("Transient accept error: {} — retrying", IoError::from_errno(error).display())});
    EXPECT_FALSE(loop.is_finished());
  }
}

TEST_F(ListenerTest, AnyOtherAcceptErrorEndsTheLoopWithIt) {
  for (const int error : {EBADF, EINVAL, ENOTSOCK}) {
    SCOPED_TRACE(error);
    auto listener = bind_ok(UnixListenAddress{socket_path()});
    // Run directly on the runner rather than spawned, so the test receives the loop's result when
    // the first failure ends it.
    auto ended = runner_.run(
        detail::run_accept_loop(std::move(listener), handler_, [error](int) { return -error; }, unstopped()));
    ASSERT_FALSE(ended.has_value());
    ASSERT_EQ(ended.error().kind(), TransportError::Kind::Io);
    EXPECT_EQ(ended.error().io_error()->os_error(), error);
  }
  // Fatal accept errors end the loop without a transient warning.
  EXPECT_TRUE(logs_.messages("WARN", kTransport).empty());
}

TEST_F(ListenerTest, RunningOutOfDescriptorsOnlyDelaysAcceptingUntilTheyAreBack) {
  auto loop = serve(bind_ok(UnixListenAddress{socket_path()}));
  ASSERT_TRUE(logged("INFO", "IPC listener ready (G66) transport=\"uds\""));
  SocketPeer client(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  rlimit saved{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
  // The lowest free descriptor becomes the limit: nothing more can be opened.
  const int lowest_free = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ::close(lowest_free);
  rlimit lowered = saved;
  lowered.rlim_cur = static_cast<rlim_t>(lowest_free);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, socket_path().data(), socket_path().size());
  // The client socket was created before the limit was lowered, so connecting needs no new
  // descriptor in this process; only the accept does.
  const int connected = ::connect(client.fd(), reinterpret_cast<const sockaddr*>(&address), sizeof address);
  const bool warned =
      logged("WARN", fmt::format("Transient accept error: {} — retrying", IoError::from_errno(EMFILE).display()));
  // The limit is restored before any assertion, so an early return cannot leave the process unable
  // to open files.
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
  ASSERT_EQ(connected, 0);
  EXPECT_TRUE(warned);
  // Once descriptors are available again, the pending client is accepted and answered.
  EXPECT_EQ(exchange(std::move(client), kProbe), kProbeReply);
  EXPECT_FALSE(loop.is_finished());
}

TEST_F(ListenerTest, AConnectionsStateAndSocketAreReleasedWhenItEnds) {
  auto loop = serve(bind_ok(UnixListenAddress{socket_path()}));
  ASSERT_TRUE(logged("INFO", "IPC listener ready (G66) transport=\"uds\""));
  const auto baseline_uses = services_.use_count();  // the test's and the loop's
  const auto baseline_fds = open_descriptors();
  std::vector<SocketPeer> clients;
  for (int i = 0; i < 5; ++i) {
    clients.push_back(connect_unix(socket_path()));
    // Only the two-byte prefix is sent, so every connection stays open and idle.
    clients.back().send(std::string_view("\xEC\x01", 2));  // JSON-RPC, then idle
  }
  // Each live connection adds one use of services_ through the handler's captured copy.
  EXPECT_TRUE(eventually([&] { return services_.use_count() == baseline_uses + 5; }));
  // Both the client end and the accepted end belong to this process, so each connection adds 2
  // descriptors.
  EXPECT_TRUE(eventually([&] { return open_descriptors() == baseline_fds + 2 * 5; }));  // both ends of each
  for (auto& client : clients) client.close();
  // Closing the clients must release each connection's services reference and its accepted socket.
  EXPECT_TRUE(eventually([&] { return services_.use_count() == baseline_uses; }));
  EXPECT_TRUE(eventually([&] { return open_descriptors() == baseline_fds; }));
}

// Memory that runs out while a connection is served ends that connection
// alone: when memory runs short every connection may meet it, so one ERROR
// line stands for all of them in a minute, and nothing goes to standard
// error per connection. The others are served on; any other failure is
// still reported.
TEST_F(ListenerTest, AConnectionThatRunsOutOfMemoryEndsAloneUnderOneLine) {
  corvelin::testing::StderrCapture stderr_capture;
  // "oom" raises bad_alloc and "boom" raises a different exception; any other line gets "ok".
  auto lines = answering_every_line([](std::string line, const ConnectionContext&, ReplySink& sink) -> Task<LineOutcome> {
    if (line == "oom") throw std::bad_alloc();
    if (line == "boom") throw std::runtime_error("boom");
    sink.text() += "ok";
    co_return LineOutcome{};
  });
  handler_ = [services = services_, lines = std::move(lines)](ConnectionStream stream, Peer peer) {
    return handle_connection_with(std::move(stream), std::move(peer), services, lines);
  };
  auto loop = serve(bind_ok(UnixListenAddress{socket_path()}));
  for (int i = 0; i < 20; ++i) {
    SocketPeer client = connect_unix(socket_path());
    client.send("\xEC\x01" "oom\n");
    // Each out-of-memory connection closes without writing a reply.
    EXPECT_EQ(client.read_until_closed(), "") << "closed without an answer";
  }
  // A later connection is served normally, which shows the failures stayed confined to their own
  // connections.
  EXPECT_EQ(exchange(connect_unix(socket_path()), "\xEC\x01" "fine\n"), "ok\n");
  // Twenty failures produce a single ERROR line.
  EXPECT_EQ(logs_.messages("ERROR", kTransport),
            std::vector<std::string>{"UDS connection ended: out of memory; the others are served on"});
  EXPECT_EQ(stderr_capture.text(), "");

  EXPECT_EQ(exchange(connect_unix(socket_path()), "\xEC\x01" "boom\n"), "");
  // A non-memory exception still ends its connection silently on the socket, but it is reported on
  // standard error.
  EXPECT_TRUE(stderr_capture.wait_for_text("task 'ipc connection' panicked: boom\n")) << stderr_capture.text();
  EXPECT_FALSE(loop.is_finished());
}

// A connection whose task cannot even be made (memory short for its state)
// is closed, and accepting backs off and goes on as after any transient
// failure: the accept loop itself does not end.
TEST_F(ListenerTest, AConnectionWhoseTaskCannotBeMadeIsClosedAndAcceptingGoesOn) {
  auto refusals = std::make_shared<std::atomic<int>>(3);
  // handler_ is copied into serving before it is reassigned, so the wrapper delegates to the
  // original handler.
  handler_ = [refusals, serving = handler_](ConnectionStream stream, Peer peer) -> Task<void> {
    // This lambda is not a coroutine, so the throw happens while the accept loop is creating the
    // connection's task, not inside a running task.
    if (refusals->fetch_sub(1) > 0) throw std::bad_alloc();
    return serving(std::move(stream), std::move(peer));
  };
  auto loop = serve(bind_ok(UnixListenAddress{socket_path()}));
  for (int i = 0; i < 3; ++i) {
    SocketPeer client = connect_unix(socket_path());
    EXPECT_EQ(client.read_until_closed(), "") << "closed without an answer";
  }
  EXPECT_EQ(exchange(connect_unix(socket_path()), kProbe), kProbeReply);
  // The three refusals are treated like a transient ENOMEM from accept: one rate-limited warning,
  // and the loop keeps going.
  EXPECT_EQ(logs_.messages("WARN", kTransport),
            std::vector<std::string>{
                fmt::format("Transient accept error: {} — retrying", IoError::from_errno(ENOMEM).display())});
  EXPECT_FALSE(loop.is_finished());
}

// Accepted connections are dealt to the runtime's workers in turn, and each
// connection's task runs on the worker its socket is bound to.
TEST_F(ListenerTest, ConnectionsAreDealtToTheWorkersInTurn) {
  struct Seen {
    // Both fields are execution_context addresses, comparing the context the socket is bound to
    // with the context the task runs on.
    const asio::execution_context* socket;
    const asio::execution_context* task;
  };
  std::mutex mutex;
  std::vector<Seen> seen;  // guarded by mutex
  // Captures mutex and seen by reference; the handler runs on worker threads, so every access
  // takes the lock.
  const ConnectionHandler record = [&](ConnectionStream stream, Peer) -> Task<void> {
    const auto ex = co_await asio::this_coro::executor;
    std::lock_guard lock(mutex);
    seen.push_back({&asio::query(stream.get_executor(), asio::execution::context),
                    &asio::query(ex, asio::execution::context)});
  };
  const std::size_t n = runner_.runtime().worker_count();
  auto loop = rt::spawn_joinable(runner_.executor(),
                                 detail::run_accept_loop(bind_ok(UnixListenAddress{socket_path()}), record,
                                                         detail::accept_connection, unstopped()),
                                 "accept");
  std::vector<SocketPeer> clients;
  // 2n connections go round the workers twice, and waiting for each record before connecting the
  // next keeps the order fixed.
  for (std::size_t i = 0; i < 2 * n; ++i) {
    clients.push_back(connect_unix(socket_path()));
    // One at a time, so the turns are taken in this order.
    ASSERT_TRUE(eventually([&] {
      std::lock_guard lock(mutex);
      return seen.size() == i + 1;
    }));
  }
  std::lock_guard lock(mutex);
  std::set<const asio::execution_context*> workers;
  for (std::size_t i = 0; i < seen.size(); ++i) {
    EXPECT_EQ(seen[i].socket, seen[i].task);
    // With n workers, connection i shares a worker with connection i % n; for example, with 4
    // workers, connections 0 and 4 land on the same one.
    EXPECT_EQ(seen[i].socket, seen[i % n].socket) << "the turn comes round again";
    workers.insert(seen[i].socket);
  }
  // Every worker receives connections.
  EXPECT_EQ(workers.size(), n);
}

}  // namespace
}  // namespace corvelin::ipc

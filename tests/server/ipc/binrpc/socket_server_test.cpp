// The binary RPC socket server and the negotiated binary connection: the
// socket bound (only a stale socket replaced), served and stopped, its file
// removed only while it is still ours; accepting that keeps failing backs off; and
// a connection that negotiated the binary protocol is served by the same
// channel, behind the front and with the same frame limit.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "support/binrpc_wire.hpp"
#include "support/dispatch_fixture.hpp"
#include "support/frame_bytes.hpp"
#include "server/ipc/binrpc/socket_server.hpp"
#include "server/ipc/connections.hpp"
#include "support/stream_pair.hpp"
#include "support/eventually.hpp"
#include "support/scoped_env.hpp"
#include "support/services.hpp"

namespace corvelin::ipc {
namespace {

using namespace std::chrono_literals;
using namespace corvelin::ipc::testing;
using corvelin::testing::eventually;

constexpr std::string_view kModule = "corvelin::ipc::binrpc_uds";

SocketPeer connect_unix(const std::string& path) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  path.copy(addr.sun_path, sizeof addr.sun_path - 1);
  EXPECT_EQ(::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0) << path;
  return SocketPeer(fd);
}

std::string ping(std::uint64_t id) { return frame(request_payload(id, 5)); }

class BinaryRpcSocketTest : public DispatchFixture {
 protected:
  using Served = std::expected<void, IoError>;

  // The server on `path`, running until its stop watch is set.
  std::pair<rt::JoinHandle<Served>, std::shared_ptr<AcceptStop>> serve(
      const std::string& path, detail::AcceptCall accept = detail::accept_connection) {
    auto stop = std::make_shared<AcceptStop>(runner_.executor());
    auto bound = runner_.runtime().block_on(bind_binary_rpc_socket(path));
    EXPECT_TRUE(bound && *bound);
    auto services = testing::services_with(core_);
    auto task = detail::serve_bound_binary_rpc_socket(std::move(**bound), std::move(services), stop, std::move(accept));
    return {rt::spawn_joinable(runner_.executor(), std::move(task), "binrpc server"), stop};
  }

  std::vector<std::string> module_lines(std::string_view level) { return log_.messages(level, kModule); }
};

TEST_F(BinaryRpcSocketTest, ServesItsSocketAndRemovesItAtTheStop) {
  const auto path = (dir_.path() / "run" / "c.binrpc.sock").string();
  std::filesystem::create_directories(dir_.path() / "run");
  {
    // A socket left behind by a server that has gone.
    auto left = runner_.runtime().block_on(bind_binary_rpc_socket(path));
    ASSERT_TRUE(left && *left);
  }
  ASSERT_TRUE(std::filesystem::is_socket(path));
  auto [server, stop] = serve(path);
  EXPECT_TRUE(std::filesystem::is_socket(path));

  SocketPeer peer = connect_unix(path);
  ASSERT_TRUE(peer.send(ping(7)));
  EXPECT_EQ(read_frame_from(peer), std::string("\x07\x00\x05\x04pong", 8));

  stop->stop();
  auto joined = runner_.runtime().block_on(server.join());
  ASSERT_TRUE(joined && *joined);
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_EQ(module_lines("INFO"), (std::vector<std::string>{
                                      "binrpc binary UDS listening (C2 dual-socket) path=" + path,
                                      "binrpc UDS server shutting down gracefully",
                                      "binrpc UDS server stopped",
                                  }));
  EXPECT_EQ(module_lines("DEBUG"), std::vector<std::string>{"cleaned up binrpc UDS socket path=" + path});
  // A connection accepted before the stop is served on.
  ASSERT_TRUE(peer.send(ping(8)));
  EXPECT_EQ(read_frame_from(peer)->substr(0, 1), "\x08");
}

TEST_F(BinaryRpcSocketTest, ASocketAnotherInstancePutAtThePathSurvivesTheStop) {
  const auto path = (dir_.path() / "c.binrpc.sock").string();
  auto [server, stop] = serve(path);
  // While ours listens, another instance is refused the path.
  auto refused = runner_.runtime().block_on(bind_binary_rpc_socket(path));
  ASSERT_TRUE(refused && !*refused);
  EXPECT_EQ(refused->error().display(), "another instance is listening on " + path);
  // Ours removed by hand, another instance binds the path.
  ASSERT_EQ(::unlink(path.c_str()), 0);
  auto other = runner_.runtime().block_on(bind_binary_rpc_socket(path));
  ASSERT_TRUE(other && *other);
  const auto theirs = identity_of(path);

  stop->stop();
  auto joined = runner_.runtime().block_on(server.join());
  ASSERT_TRUE(joined && *joined);
  EXPECT_EQ(identity_of(path), theirs);
  EXPECT_TRUE(module_lines("DEBUG").empty());
  EXPECT_TRUE(module_lines("WARN").empty());
}

TEST_F(BinaryRpcSocketTest, AFileThatIsNotASocketIsLeftAtThePath) {
  const auto file = dir_.path() / "notes.binrpc.sock";
  corvelin::testing::write_file(file, "notes");
  const auto empty = dir_.path() / "empty.binrpc.sock";
  std::filesystem::create_directory(empty);
  for (const auto& path : {file.string(), empty.string()}) {
    SCOPED_TRACE(path);
    auto bound = runner_.runtime().block_on(bind_binary_rpc_socket(path));
    ASSERT_TRUE(bound);
    ASSERT_FALSE(*bound);
    EXPECT_EQ(bound->error().kind(), IoError::Kind::AlreadyExists);
    EXPECT_EQ(bound->error().display(), path + " exists and is not a socket; it was left in place");
  }
  EXPECT_EQ(corvelin::testing::read_file(file), "notes");
  EXPECT_TRUE(std::filesystem::is_empty(empty));
}

TEST_F(BinaryRpcSocketTest, AConnectionsTaskNeedsNothingOfTheHandlerThatStartedIt) {
  // At the stop the accept loop goes, and its handler with it, while the
  // task of a connection it accepted last may not have started yet.
  auto [stream, peer] = stream_pair(runner_.executor());
  const auto before = core_.use_count();
  auto handler = detail::connection_handler(testing::services_with(core_));
  auto task = handler(std::move(stream), unix_peer());
  handler = nullptr;
  ASSERT_EQ(core_.use_count(), before + 1);

  auto running = rt::spawn_joinable(runner_.executor(), std::move(task), "binrpc connection");
  ASSERT_TRUE(peer.send(ping(7)));
  EXPECT_EQ(read_frame_from(peer), std::string("\x07\x00\x05\x04pong", 8));
  peer.finish();
  EXPECT_TRUE(runner_.runtime().block_on(running.join()));
  EXPECT_EQ(core_.use_count(), before);
}

TEST_F(BinaryRpcSocketTest, AcceptingThatKeepsFailingBacksOffInsteadOfSpinning) {
  const auto path = (dir_.path() / "c.binrpc.sock").string();
  auto calls = std::make_shared<std::atomic<int>>(0);
  auto [server, stop] = serve(path, [calls](int) {
    calls->fetch_add(1);
    return -EMFILE;
  });
  // A client waits in the backlog, so every accept is tried and fails.
  SocketPeer peer = connect_unix(path);
  std::this_thread::sleep_for(300ms);
  stop->stop();
  auto joined = runner_.runtime().block_on(server.join());
  ASSERT_TRUE(joined && *joined);
  EXPECT_GE(calls->load(), 2);
  EXPECT_LE(calls->load(), 20);
}

class NegotiatedBinaryTest : public DispatchFixture {
 protected:
  // A remote TCP client's connection, through protocol selection.
  SocketPeer connect() {
    auto services = std::make_shared<const Services>(services_);
    auto [stream, peer] = stream_pair(runner_.executor());
    const Peer remote = tcp_peer(asio::ip::tcp::endpoint(asio::ip::make_address("192.0.2.7"), 40522));
    rt::spawn(runner_.executor(), handle_connection(std::move(stream), remote, services), "negotiated");
    return std::move(peer);
  }
};

TEST_F(NegotiatedBinaryTest, ServedByTheChannelBehindTheFront) {
  services_.settings.auth_mode = AuthMode::Enforced;
  SocketPeer peer = connect();
  ASSERT_TRUE(peer.send("PROTOCOLS: binrpc, jsonrpc\n"));
  ASSERT_EQ(peer.read_line(), "PROTOCOL: binrpc\n");
  ASSERT_TRUE(peer.send(ping(1) + frame(request_payload(2, 8))));
  EXPECT_EQ(read_frame_from(peer), std::string("\x01\x00\x05\x04pong", 8));
  auto refused = decode_response(read_frame_from(peer).value_or(""));
  ASSERT_TRUE(refused);
  ASSERT_FALSE(refused->message);
  EXPECT_EQ(refused->message.error().kind, 1);
  EXPECT_TRUE(eventually([&] { return !log_.messages("INFO", "corvelin::ipc::transport").empty(); }));
  EXPECT_EQ(log_.messages("INFO", "corvelin::ipc::transport"),
            std::vector<std::string>{"G65 → binrpc on TCP 192.0.2.7:40522"});
}

// A negotiated connection takes frames up to 8 MiB, as the binary RPC
// socket does, not up to the 4 GiB its length field could announce.
TEST_F(NegotiatedBinaryTest, FramesAboveEightMebibytesEndTheConnection) {
  SocketPeer peer = connect();
  ASSERT_TRUE(peer.send("PROTOCOLS: binrpc\n"));
  ASSERT_EQ(peer.read_line(), "PROTOCOL: binrpc\n");
  ASSERT_TRUE(peer.send(std::string("\x00\x80\x00\x01", 4)));
  peer.finish();
  EXPECT_EQ(peer.read_until_closed(), "");
  EXPECT_TRUE(eventually([&] {
    for (const auto& body : log_.bodies()) {
      if (body.find("binrpc::server: Requests stream errored out: frame size too big") != std::string::npos) return true;
    }
    return false;
  }));
}

}  // namespace
}  // namespace corvelin::ipc

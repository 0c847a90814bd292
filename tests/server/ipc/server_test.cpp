/*
 * Tests for the server command's binding rules, the IPC settings it derives from the environment,
 * and a running IPC server that a signal stops. The running-server fixture owns the shared core, a
 * task runner, a log capture and a scoped environment pointing the socket directory at a temp dir.
 * Its tests start the core, then start the server and wait for its ready log line, connect as
 * clients, raise SIGTERM or SIGINT at the process, and join the server. A hook on the C library's
 * thread-local destructor registration lets one test count registrations made by any thread other
 * than the test's own while it watches.
 */
#include "server/ipc/server.hpp"

#include <dlfcn.h>
#include <execinfo.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/runtime.hpp"
#include "core/config.hpp"
#include "core/corvelin.hpp"
#include "support/binrpc_wire.hpp"
#include "support/frame_bytes.hpp"
#include "server/server_command.hpp"
#include "support/started_core.hpp"
#include "support/fake_peer.hpp"
#include "support/log_capture.hpp"
#include "support/scoped_env.hpp"
#include "support/task_runner.hpp"
#include "support/temp_dir.hpp"

// Every registration of a thread-local object's destructor in this binary
// passes here: the C library's function, which allocates for it and, out of
// memory, aborts the process. Counted while a test watches, from any thread
// but the test's own.
namespace {

// Written from whichever thread registers and read by the test thread after the server is joined;
// the atomics carry the shared state across those threads.
struct ThreadLocalRegistrations {
  std::atomic<pid_t> watcher{0};  // the test's thread while it watches; 0 otherwise
  // How many registrations came from a thread other than `watcher` while it was set.
  std::atomic<int> late{0};
  // Set by the first such registration only, so `first` and `first_depth` are filled once and not
  // overwritten.
  std::atomic<bool> recorded{false};
  void* first[16] = {};  // the first late registration's stack, written once (recorded)
  // Frames actually captured in `first`, at most 16; 0 until `recorded`.
  int first_depth = 0;
};
// One process-wide instance, since the hook below is a plain C function with no other way to reach
// test state.
ThreadLocalRegistrations g_thread_local_registrations;

}  // namespace

// Defined in the test binary, so calls to this symbol land here first; the real one is found with
// RTLD_NEXT and always called, so counting never changes what gets registered.
extern "C" int __cxa_thread_atexit_impl(void (*dtor)(void*), void* object, void* dso) {
  using Register = int (*)(void (*)(void*), void*, void*);
  // Looked up once, on the first registration, through a function-local static.
  static const auto real = reinterpret_cast<Register>(::dlsym(RTLD_NEXT, "__cxa_thread_atexit_impl"));
  auto& seen = g_thread_local_registrations;
  const pid_t watcher = seen.watcher.load();
  // The kernel thread id is compared because `watcher` holds the test thread's id; a zero
  // `watcher` disables counting.
  if (watcher != 0 && watcher != static_cast<pid_t>(::syscall(SYS_gettid))) {
    seen.late.fetch_add(1);
    // exchange returns the old flag, so only the first late registration captures its stack.
    if (!seen.recorded.exchange(true)) seen.first_depth = ::backtrace(seen.first, 16);
  }
  return real(dtor, object, dso);
}

namespace corvelin {
namespace {

using namespace std::chrono_literals;
using corvelin::testing::FakePeer;
using corvelin::testing::LogCapture;
using corvelin::testing::ScopedEnv;
using corvelin::testing::TempDir;
using corvelin::testing::write_file;
using integrations::TransportEndpoint;
using server::BindMode;
using server::ServerArgs;

// ---- the binding of the server command ----

TEST(ServerBinding, OverrideAndPortRule) {
  // Only INFO lines from the `corvelin` target are compared below, so the capture is limited to
  // them.
  LogCapture logs("corvelin=info");
  // `mode`, `socket` and `override_endpoint` are the inputs; the `want_` fields are what
  // effective_binding must give.
  struct Case {
    BindMode mode;
    std::optional<std::string> socket;
    std::optional<TransportEndpoint> override_endpoint;
    std::vector<std::string> argv;
    BindMode want_mode;
    std::uint16_t want_port;
    std::optional<std::string> want_socket;
  };
  const std::vector<std::string> plain{"corvelin-server", "server"};
  const std::vector<std::string> with_port{"corvelin-server", "server", "--port", "9751"};
  const std::vector<std::string> joined{"corvelin-server", "server", "--port=9751"};
  // As expected here, a separate "--port 9751" turns UdsOnly into Fallback but "--port=9751" does
  // not, the port stays 9750 either way, and a UDS override forces UdsOnly with its path while a
  // TCP override forces TcpOnly with its port and keeps the configured socket.
  const Case cases[] = {
      {BindMode::UdsOnly, std::nullopt, std::nullopt, with_port, BindMode::Fallback, 9750, std::nullopt},
      {BindMode::UdsOnly, std::nullopt, std::nullopt, joined, BindMode::UdsOnly, 9750, std::nullopt},
      {BindMode::UdsOnly, std::nullopt, std::nullopt, plain, BindMode::UdsOnly, 9750, std::nullopt},
      {BindMode::TcpOnly, std::nullopt, std::nullopt, with_port, BindMode::TcpOnly, 9750, std::nullopt},
      {BindMode::Fallback, "/s/x.sock", TransportEndpoint::uds("/u/y.sock"), plain, BindMode::UdsOnly, 9750,
       "/u/y.sock"},
      {BindMode::UdsOnly, "/s/x.sock", TransportEndpoint::tcp("0.0.0.0", 9000), with_port, BindMode::TcpOnly, 9000,
       "/s/x.sock"},
  };
  for (const auto& c : cases) {
    // Bind address and port are the same for every case, so the checks below isolate the mode,
    // port and socket rules.
    ServerArgs args{c.mode, "127.0.0.1", 9750, c.socket};
    const auto binding = server::effective_binding(args, c.override_endpoint, c.argv);
    ASSERT_TRUE(binding);
    EXPECT_EQ(binding->mode, c.want_mode);
    EXPECT_EQ(binding->port, c.want_port);
    EXPECT_EQ(binding->socket, c.want_socket);
    // The bind address passes through untouched, even when a TCP override names 0.0.0.0.
    EXPECT_EQ(binding->bind, "127.0.0.1");
  }
  // Only the two override cases log a TRANSPORT_ENDPOINT line, in case order.
  EXPECT_EQ(logs.messages("INFO", "corvelin"),
            (std::vector<std::string>{"TRANSPORT_ENDPOINT: UDS at /u/y.sock", "TRANSPORT_ENDPOINT: TCP at 0.0.0.0:9000"}));

  ServerArgs args{BindMode::UdsOnly, "127.0.0.1", 9750, std::nullopt};
  // A mesh_relay override is refused outright rather than ignored.
  const auto refused = server::effective_binding(args, TransportEndpoint::mesh_relay("p", "c"), with_port);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().debug(), "Config(\"mesh_relay transport not supported for server binding\")");
}

// Only uds-only omits the address; fallback adds "+ UDS" after it.
TEST(ServerBinding, BindModeLines) {
  server::EffectiveBinding binding{BindMode::UdsOnly, "127.0.0.1", 9750, std::nullopt};
  EXPECT_EQ(server::bind_mode_message(binding), "Corvelin server starting (bind-mode: uds-only)");
  binding.mode = BindMode::TcpOnly;
  EXPECT_EQ(server::bind_mode_message(binding), "Corvelin server starting on 127.0.0.1:9750 (bind-mode: tcp-only)");
  binding.mode = BindMode::Fallback;
  EXPECT_EQ(server::bind_mode_message(binding),
            "Corvelin server starting on 127.0.0.1:9750 + UDS (bind-mode: fallback)");
}

TEST(ServerBinding, ProcessArgumentsAreThisProcesssArgv) {
  const auto args = server::process_arguments();
  ASSERT_FALSE(args.empty());
  // The first argument must carry the test binary's name, showing the list comes from this
  // process.
  EXPECT_NE(args[0].find("server_tests"), std::string::npos) << args[0];
}

// ---- what the IPC server derives from its settings ----

class IpcSettingsTest : public ::testing::Test {
 protected:
  IpcSettingsTest() {
    // The ZARN and family variables are cleared so the host environment cannot change the expected
    // paths; the socket dir is fixed at "/s" to keep them short.
    for (auto* e : {&family_, &transport_, &socket_, &name_}) e->unset();
    dir_.set("/s");
  }
  // The family id as the server reads it, once, from the environment.
  static std::optional<std::string> family() {
    // from_env may give nothing; no environment config then means no family.
    auto env = ipc::IpcEnvConfig::from_env();
    return env ? env->family_id : std::nullopt;
  }

  ScopedEnv family_{"FAMILY_ID"};
  ScopedEnv transport_{"ZARN_PROVIDER_TRANSPORT"};
  ScopedEnv socket_{"ZARN_PROVIDER_SOCKET"};
  ScopedEnv name_{"ZARN_PROVIDER"};
  ScopedEnv dir_{"TESSALINE_SOCKET_DIR"};
  ScopedEnv insecure_{"TESSALINE_INSECURE"};
};

TEST_F(IpcSettingsTest, ZarnProvider) {
  LogCapture logs("corvelin::ipc=info");
  // Both an empty family and "default" mean no provider at all.
  for (const char* none : {"", "default"}) {
    family_.set(none);
    EXPECT_FALSE(ipc::resolve_zarn_provider(family()));
  }
  family_.set("alpha");
  auto provider = ipc::resolve_zarn_provider(family());
  ASSERT_TRUE(provider);
  EXPECT_EQ(provider->family_id, "alpha");
  // With no other settings the provider is a Unix socket in the socket dir, named "zarn-" plus the
  // family.
  EXPECT_EQ(provider->endpoint, TransportEndpoint::uds("/s/zarn-alpha.sock"));

  name_.set("vh");
  transport_.set("{not json");
  // ZARN_PROVIDER replaces the "zarn" prefix, and transport text that is not valid JSON is ignored
  // rather than failing.
  EXPECT_EQ(ipc::resolve_zarn_provider(family())->endpoint, TransportEndpoint::uds("/s/vh-alpha.sock"));
  socket_.set("");
  // A socket variable that is set but empty is taken as it stands, giving an empty path.
  EXPECT_EQ(ipc::resolve_zarn_provider(family())->endpoint, TransportEndpoint::uds(""));
  transport_.set(R"({"transport":"tcp","host":"h","port":7})");
  // Valid transport JSON takes precedence over the socket variable.
  EXPECT_EQ(ipc::resolve_zarn_provider(family())->endpoint, TransportEndpoint::tcp("h", 7));

  // One line per successful resolution; the two no-family calls log nothing.
  EXPECT_EQ(logs.messages("INFO", "corvelin::ipc"),
            (std::vector<std::string>{
                R"(ZARN Phase 2 active: provider=Uds { path: "/s/zarn-alpha.sock" })",
                R"(ZARN Phase 2 active: provider=Uds { path: "/s/vh-alpha.sock" })",
                R"(ZARN Phase 2 active: provider=Uds { path: "" })",
                R"(ZARN Phase 2 active: provider=Tcp { host: "h", port: 7 })",
            }));
}

TEST_F(IpcSettingsTest, SocketPathAndAdvertisedTexts) {
  // TcpOnly yields no socket even when one is given.
  EXPECT_EQ(ipc::settle_socket_path("/x.sock", BindMode::TcpOnly, ipc::IpcEnvConfig::from_env()), std::nullopt);
  // An explicitly empty path is kept as given, not replaced by the default.
  EXPECT_EQ(ipc::settle_socket_path("", BindMode::UdsOnly, ipc::IpcEnvConfig::from_env()), "");
  // With no path the default is "corvelin.sock" in the socket dir, and with a family it becomes
  // "corvelin-alpha.sock".
  EXPECT_EQ(ipc::settle_socket_path(std::nullopt, BindMode::Fallback, ipc::IpcEnvConfig::from_env()), "/s/corvelin.sock");
  family_.set("alpha");
  EXPECT_EQ(ipc::settle_socket_path(std::nullopt, BindMode::Fallback, ipc::IpcEnvConfig::from_env()),
            "/s/corvelin-alpha.sock");
  insecure_.set("1");
  // TESSALINE_INSECURE=1 drops the default socket.
  EXPECT_EQ(ipc::settle_socket_path(std::nullopt, BindMode::Fallback, ipc::IpcEnvConfig::from_env()), std::nullopt);

  EXPECT_EQ(ipc::own_endpoint_text("/s/c.sock", 9750), "unix:///s/c.sock");
  EXPECT_EQ(ipc::own_endpoint_text(std::nullopt, 9750), "tcp://0.0.0.0:9750");
  EXPECT_EQ(ipc::announce_socket_text("/s/c.sock", 9750), "/s/c.sock");
  EXPECT_EQ(ipc::announce_socket_text(std::nullopt, 9750), "tcp://127.0.0.1:9750");
  EXPECT_EQ(ipc::ready_message(false, true, true),
            "Corvelin IPC ready (TCP: false, UDS: true, binrpc: true, G66: transport-agnostic)");
}

// ---- a running server, stopped by a signal ----

class RunningServerTest : public ::testing::Test {
 protected:
  // The filter is a parameter so a subclass can capture every level.
  explicit RunningServerTest(std::string_view log_filter = "corvelin::ipc=info") : logs(log_filter) {
    for (auto* e : {&family_, &data_, &log_filter_}) e->unset();
    dir_.set(dir.path().c_str());
    // An empty data dir is set, not unset.
    data_.set("");
    // The core is built in the body, after the environment above is in place, since
    // Config::from_env reads it.
    core = std::make_shared<RwLocked<core::Corvelin>>(std::in_place, core::Config::from_env(),
                                                      core::LineageVerifier::local());
    // Every server test needs a started core; EXPECT keeps the constructor running so the
    // destructor still shuts the runner down.
    EXPECT_TRUE(runner.run(ipc::testing::start_core(core)).has_value());
  }
  // The body runs before members are destroyed, so the runner's tasks stop while the core, log
  // capture and environment still exist.
  ~RunningServerTest() override { runner.shutdown(); }

  using Outcome = std::expected<void, ipc::TransportError>;

  // Returning only after the ready line means sockets and listeners exist before the test connects
  // or signals.
  rt::JoinHandle<Outcome> start(ipc::IpcServerConfig config) {
    auto handle = rt::spawn_joinable(runner.executor(), ipc::run_ipc_server(std::move(config)), "server");
    wait_for_line("Corvelin IPC ready");
    return handle;
  }

  // The server over the fixture's core on the Unix socket at `socket`.
  ipc::IpcServerConfig uds_only(std::string socket) const {
    ipc::IpcServerConfig config;
    config.core = core;
    config.bind = "127.0.0.1";
    config.socket = std::move(socket);
    config.mode = BindMode::UdsOnly;
    return config;
  }

  void wait_for_line(std::string_view needle) {
    // Polls up to 500 times at 10 ms, about 5 s in all.
    for (int i = 0; i < 500; ++i) {
      const auto lines = logs.lines();
      if (std::ranges::any_of(lines, [&](const auto& l) { return l.find(needle) != std::string::npos; })) return;
      std::this_thread::sleep_for(10ms);
    }
    // FAIL returns only from this helper; the calling test goes on and will usually fail later
    // too.
    FAIL() << "no line with " << needle;
  }

  // The server's own outcome must be success, so a transport error fails the test with its debug
  // text.
  void finish(rt::JoinHandle<Outcome>& handle) {
    auto joined = runner.run(handle.join());
    EXPECT_TRUE(joined) << joined.error().debug();
  }

  // try_read does not wait, so a core still locked reads as Failed and any expectation of Stopped
  // fails.
  core::LifecycleState state() {
    auto reader = core->try_read();
    return reader ? (*reader)->state() : core::LifecycleState::Failed;
  }

  std::vector<std::string> ipc_lines() { return logs.messages("INFO", "corvelin::ipc"); }

  LogCapture logs;
  TempDir dir;
  ScopedEnv family_{"FAMILY_ID"};
  ScopedEnv dir_{"TESSALINE_SOCKET_DIR"};
  ScopedEnv data_{"CORVELIN_DATA_DIR"};
  ScopedEnv log_filter_{"CORVELIN_LOG"};
  corvelin::testing::TaskRunner runner;
  ipc::SharedCore core;
};

TEST_F(RunningServerTest, SigtermStopsAfterRequestsInProgressAndRemovesItsFiles) {
  const auto socket = (dir.path() / "run" / "c.sock").string();
  auto server = start(uds_only(socket));
  EXPECT_TRUE(std::filesystem::is_socket(socket));
  EXPECT_TRUE(std::filesystem::is_symlink(dir.path() / "run" / "security.sock"));
  EXPECT_TRUE(std::filesystem::is_socket(dir.path() / "run" / "c.binrpc.sock"));

  // A request in progress holds the read lock: the stop must wait for it.
  std::optional<RwLocked<core::Corvelin>::ReadRef> reader(runner.run(core->read()));
  ::kill(::getpid(), SIGTERM);
  // The handler has run, but the stop cannot finish while `reader` holds the read lock.
  wait_for_line("SIGTERM received, stopping Corvelin");
  // Gives the stop time to act, had it not been blocked.
  std::this_thread::sleep_for(100ms);
  // Still Running after the wait shows the stop is queued behind the request in progress.
  EXPECT_EQ((*reader)->state(), core::LifecycleState::Running);
  EXPECT_FALSE(server.is_finished());
  // Dropping the read lock lets the stop take the core and the server finish.
  reader.reset();

  finish(server);
  EXPECT_EQ(state(), core::LifecycleState::Stopped);
  // The Unix socket, capability symlink and binary socket are all removed, leaving the run dir
  // empty.
  EXPECT_EQ(corvelin::testing::names_in(dir.path() / "run"), std::vector<std::string>{});
  // Cleanup is logged last, after the signal line.
  EXPECT_EQ(ipc_lines(), (std::vector<std::string>{
                             "UDS listening on " + socket,
                             "Capability symlink: security.sock -> c.sock",
                             "Corvelin IPC ready (TCP: false, UDS: true, binrpc: true, G66: transport-agnostic)",
                             "SIGTERM received, stopping Corvelin",
                             "cleaned up socket files",
                         }));
}

// A pipeline of detection passes on the binary socket whose first pass waits
// for the core when the stop begins: that one is answered, the connection
// then ends at its next request, and the core counts no pass after its stop.
TEST_F(RunningServerTest, ABinaryConnectionMidPipelineStopsAtTheNextRequestAndChangesNothingAfterItsStop) {
  // The fixture's core is replaced by one with a lineage id, so detection passes have threats to
  // count.
  core::Config core_config = core::Config::from_env();
  core_config.lineage_id = "alpha";  // the local verifier cannot tell: every pass finds a threat
  core = std::make_shared<RwLocked<core::Corvelin>>(std::in_place, std::move(core_config),
                                                    core::LineageVerifier::local());
  ASSERT_TRUE(runner.run(ipc::testing::start_core(core)).has_value());
  auto server = start(uds_only((dir.path() / "c.sock").string()));

  // The binary RPC socket sits beside the JSON-RPC one as "c.binrpc.sock".
  ipc::testing::SocketPeer peer(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  (dir.path() / "c.binrpc.sock").string().copy(address.sun_path, sizeof address.sun_path - 1);
  ASSERT_EQ(::connect(peer.fd(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  // A 5 s receive timeout turns a missing reply into a failed read instead of a hung test.
  const timeval patience{5, 0};
  ::setsockopt(peer.fd(), SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
  auto waiting_for_the_core = [&](std::size_t n) {
    // `waiting` counts tasks queued on the core's lock; up to about 5 s of polling for the
    // expected count.
    for (int i = 0; i < 500 && core->lock().status().waiting != n; ++i) std::this_thread::sleep_for(10ms);
    return core->lock().status().waiting == n;
  };

  // The same method number is sent for all three requests, and its reply is read below as
  // alternative 8.
  constexpr std::uint64_t kDetect = 8;
  // Holding the write lock makes the first pass queue, so the stop can be ordered behind it.
  std::optional<RwLocked<core::Corvelin>::WriteRef> writer(runner.run(core->write()));
  // Three frames in one send form a pipeline: the server has all three before answering any.
  ASSERT_TRUE(peer.send(ipc::testing::frame(ipc::testing::request_payload(1, kDetect)) +
                        ipc::testing::frame(ipc::testing::request_payload(2, kDetect)) +
                        ipc::testing::frame(ipc::testing::request_payload(3, kDetect))));
  ASSERT_TRUE(waiting_for_the_core(1));  // the first pass
  ::kill(::getpid(), SIGTERM);
  // Two waiters now: the first pass, then the stop, in that order.
  ASSERT_TRUE(waiting_for_the_core(2));  // the stop, behind it
  // Read while the write lock still blocks both, so the final count isolates what the first pass
  // added.
  const auto counted_before = (*writer)->metrics().snapshot().threats_detected;
  writer.reset();

  auto first = ipc::testing::read_frame_from(peer);
  ASSERT_TRUE(first.has_value());
  auto answer = ipc::testing::decode_response(*first);
  ASSERT_TRUE(answer && answer->message.has_value());
  EXPECT_EQ(answer->request_id, 1u);
  const auto found = std::get<8>(*answer->message).size();
  EXPECT_GE(found, 1u);
  // Requests 2 and 3 get no answer once the stop has begun.
  EXPECT_EQ(ipc::testing::read_frame_from(peer), std::nullopt);
  // The server then closes the connection.
  EXPECT_TRUE(peer.read_until_closed().has_value());

  finish(server);
  EXPECT_EQ(state(), core::LifecycleState::Stopped);
  // The total grows by exactly the first pass's findings, so no later pass ran on the stopped
  // core.
  EXPECT_EQ((*core->try_read())->metrics().snapshot().threats_detected, counted_before + found);
}

// The stop ends the JSON-RPC accept loops too: the TCP port takes no
// connection once the server has returned.
TEST_F(RunningServerTest, NothingIsAcceptedAfterTheStop) {
  // Fallback with port 0 listens on both TCP and the Unix socket; the port is read from the log.
  auto config = uds_only((dir.path() / "c.sock").string());
  config.mode = BindMode::Fallback;
  config.port = 0;  // the system chooses
  auto server = start(std::move(config));
  const std::string listening = "TCP listening on 127.0.0.1:";
  const auto lines = ipc_lines();
  const auto line = std::ranges::find_if(lines, [&](const auto& l) { return l.starts_with(listening); });
  ASSERT_NE(line, lines.end());
  sockaddr_in address{};
  address.sin_family = AF_INET;
  // stoi stops at the first non-digit, so the rest of the line is ignored.
  address.sin_port = htons(static_cast<std::uint16_t>(std::stoi(line->substr(listening.size()))));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Each call opens a fresh client socket that SocketPeer holds and releases on return.
  auto connects = [&] {
    ipc::testing::SocketPeer client(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    return ::connect(client.fd(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  };
  ASSERT_TRUE(connects());
  ::kill(::getpid(), SIGTERM);
  finish(server);
  // Refused once the server has returned: the TCP listener is closed, not merely left unserved.
  EXPECT_FALSE(connects());
  EXPECT_EQ(errno, ECONNREFUSED);
}

TEST_F(RunningServerTest, SignalDuringStartUpIsTakenByTheWait) {
  ipc::IpcServerConfig config;
  config.core = core;
  config.bind = "127.0.0.1";
  config.mode = BindMode::TcpOnly;
  // The signal is raised from inside the server's own start-up, before its
  // listener is bound: the server's provider resolution runs first and logs.
  family_.set("alpha");
  // exchange ensures only one SIGINT is raised, on the first matching line.
  std::atomic<bool> raised = false;
  // The writer sees every formatted log line, in whichever thread logs it.
  log::set_writer_for_tests([&](std::string_view line) {
    if (line.find("ZARN Phase 2 active") != std::string_view::npos && !raised.exchange(true)) {
      ::kill(::getpid(), SIGINT);
    }
  });
  auto server = rt::spawn_joinable(runner.executor(), ipc::run_ipc_server(std::move(config)), "server");
  // No wait for the ready line: the run must end on its own because of the signal.
  auto joined = runner.run(server.join());
  ASSERT_TRUE(joined.has_value());
  // Confirms the signal was really raised during start-up.
  EXPECT_TRUE(raised);
  EXPECT_EQ(state(), core::LifecycleState::Stopped);
}

TEST_F(RunningServerTest, TcpOnlyTellsThePortItBoundAndABindFailureStopsNothing) {
  // Siblings that record what the server tells them about itself.
  auto discovery = FakePeer::unix_socket((dir.path() / "discovery.sock").string());
  // Both peers sit in the socket dir the fixture set, where the server looks for its siblings.
  discovery->answer("ipc.register", FakePeer::Reply::result(json::Json::object()));
  auto cadmor = FakePeer::unix_socket((dir.path() / "cadmor-api.sock").string());
  cadmor->answer("vantyl.announce", FakePeer::Reply::result(false));
  ipc::IpcServerConfig config;
  config.core = core;
  config.bind = "127.0.0.1";
  config.port = 0;  // the system chooses
  config.mode = BindMode::TcpOnly;
  auto server = start(std::move(config));
  // Both must have been told about the server before it is stopped.
  ASSERT_TRUE(discovery->wait_for_requests(1, 5s) && cadmor->wait_for_requests(1, 5s));
  ::kill(::getpid(), SIGINT);
  finish(server);
  EXPECT_EQ(state(), core::LifecycleState::Stopped);
  const auto lines = ipc_lines();
  // The signal line is the last IPC line logged.
  EXPECT_EQ(lines.back(), "SIGINT received, stopping Corvelin");
  const std::string listening = "TCP listening on 127.0.0.1:";
  ASSERT_TRUE(lines[0].starts_with(listening)) << lines[0];
  const auto port = lines[0].substr(listening.size());
  // The log reports the port actually bound, not the 0 requested.
  EXPECT_NE(port, "0");
  EXPECT_NE(discovery->raw_lines()[0].find(R"("endpoint":"tcp://0.0.0.0:)" + port + '"'), std::string::npos)
      << discovery->raw_lines()[0];
  EXPECT_NE(cadmor->raw_lines()[0].find(R"("socket":"tcp://127.0.0.1:)" + port + '"'), std::string::npos)
      << cadmor->raw_lines()[0];

  ipc::IpcServerConfig failing;
  failing.core = core;
  failing.bind = "127.0.0.1";
  failing.mode = BindMode::UdsOnly;
  // The path is longer than sockaddr_un's path field can hold, so listening on it fails.
  const auto too_long = (dir.path() / std::string(120, 'x')).string();
  failing.socket = too_long;
  // Run directly, not spawned: the failure returns before any ready line.
  auto joined = runner.run(ipc::run_ipc_server(std::move(failing)));
  ASSERT_FALSE(joined.has_value());
  EXPECT_EQ(joined.error().display(), "path must be shorter than SUN_LEN");
  // The log names what failed and where it is set.
  EXPECT_EQ(logs.messages("ERROR", "corvelin::ipc"),
            std::vector<std::string>{"cannot listen on the JSON-RPC socket " + too_long +
                                     ": path must be shorter than SUN_LEN (set by --socket or TRANSPORT_ENDPOINT)"});
}

// ---- per-thread state ----

// Every line written, so that each thread formats some.
class ServerThreadStateTest : public RunningServerTest {
 protected:
  // The "trace" filter makes every level of line formatted, so each worker thread formats some.
  ServerThreadStateTest() : RunningServerTest("trace") {}
};

// The C library allocates to register a thread-local object's destructor at
// a thread's first use of it, and aborts the process when it cannot: under
// an address-space limit, the first log line or reply float of a worker made
// late did. No state the server keeps per thread has a destructor, so no
// thread registers one, whatever it serves: lines of each kind on every
// worker, floats in replies, quarantine file writes, binary requests.
TEST_F(ServerThreadStateTest, NoServerThreadRegistersAThreadLocalDestructor) {
  // A data dir gives the quarantine calls below files to write.
  const auto data = dir.path() / "data";
  std::filesystem::create_directories(data);
  core = ipc::testing::build_core(core::Config::from_env(), data);
  ASSERT_TRUE(runner.run(ipc::testing::start_core(core)).has_value());
  // Watching starts after the core is running, so only registrations during serving count; the
  // test thread itself is excluded.
  g_thread_local_registrations.watcher = static_cast<pid_t>(::syscall(SYS_gettid));
  const auto socket = (dir.path() / "c.sock").string();
  auto server = start(uds_only(socket));

  // Each kind of request, including an unknown method and truncated JSON, so error replies are
  // formatted too.
  const std::string lines[] = {
      R"({"jsonrpc":"2.0","method":"health.liveness","id":1})",
      R"({"jsonrpc":"2.0","method":"baseline.observe","params":{"connection_rate":3.4,"traffic_volume":2300,"ports_accessed":[443],"timestamp":{"secs_since_epoch":1797336000,"nanos_since_epoch":0}},"id":2})",
      R"({"jsonrpc":"2.0","method":"baseline.query","id":3})",
      R"({"jsonrpc":"2.0","method":"defense.quarantine","params":{"source":"192.0.2.7","reason":"r"},"id":4})",
      R"({"jsonrpc":"2.0","method":"defense.status","id":5})",
      R"({"jsonrpc":"2.0","method":"defense.release","params":{"source":"192.0.2.7"},"id":6})",
      R"({"jsonrpc":"2.0","method":"security.metrics","id":7})",
      R"({"jsonrpc":"2.0","method":"no.such.method","id":8})",
      R"({"jsonrpc":"2.0","method":)",
  };
  std::string all;
  for (const auto& line : lines) all += line + "\n";
  // Two connections a worker: connections are dealt to the workers in turn.
  for (std::size_t i = 0; i < 2 * runner.runtime().worker_count(); ++i) {
    ipc::testing::SocketPeer peer(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The copy stops one short of the field, so the zeroed address keeps a terminating zero.
    socket.copy(address.sun_path, sizeof address.sun_path - 1);
    ASSERT_EQ(::connect(peer.fd(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    ASSERT_TRUE(peer.send(all));
    // After finish the server sees end of input, so read_to_end returns once every reply is sent.
    peer.finish();
    const std::string replies = peer.read_to_end();
    // One reply line per request line, the malformed ones included: nine per connection.
    EXPECT_EQ(std::ranges::count(replies, '\n'), std::ssize(lines)) << replies;
  }
  ipc::testing::SocketPeer binary(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  (dir.path() / "c.binrpc.sock").string().copy(address.sun_path, sizeof address.sun_path - 1);
  ASSERT_EQ(::connect(binary.fd(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  // The same detection method as the pipeline test, so the binary path's reply encoding runs too.
  constexpr std::uint64_t kDetect = 8;
  ASSERT_TRUE(binary.send(ipc::testing::frame(ipc::testing::request_payload(1, kDetect))));
  EXPECT_TRUE(ipc::testing::read_frame_from(binary).has_value());
  binary.close();

  ::kill(::getpid(), SIGTERM);
  finish(server);
  // Stopped after the join, so every server thread's registrations were counted.
  g_thread_local_registrations.watcher = 0;
  auto& seen = g_thread_local_registrations;
  std::string where;
  if (seen.recorded) {
    // backtrace_symbols returns one allocated block, released by the single free below; null
    // leaves `where` empty.
    char** symbols = ::backtrace_symbols(seen.first, seen.first_depth);
    for (int i = 0; symbols != nullptr && i < seen.first_depth; ++i) where += std::string(symbols[i]) + "\n";
    std::free(symbols);
  }
  // Any late registration fails the test, printing the stack of the first.
  EXPECT_EQ(seen.late.load(), 0) << "the first one:\n" << where;
}

}  // namespace
}  // namespace corvelin

#pragma once
// The accept loop over one listener: every accepted connection gets its peer
// record, read once, and a task of its own running the handler it was given,
// on the runtime's next worker in turn; the loop knows no protocol. A peer
// that exhausts descriptors or memory only slows accepting down; only its
// stop or a broken listener ends the loop. Memory that runs out while a
// connection is served ends that connection alone, under one ERROR line a
// minute for all such ends.
#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <system_error>

#include "common/asio.hpp"
#include "common/io_error.hpp"
#include "common/runtime.hpp"
#include "server/ipc/transport/connection_stream.hpp"
#include "server/ipc/transport/listener.hpp"
#include "server/ipc/transport/peer.hpp"
#include "server/ipc/transport/socket_files.hpp"
#include "server/ipc/transport/transport_error.hpp"

namespace corvelin::ipc {

// What runs a connection, from its first byte to its end, in the task the
// loop starts for it.
using ConnectionHandler = std::function<Task<void>(ConnectionStream stream, Peer peer)>;

// Ends one accept loop: set once, by any holder, from any thread; the loop
// sees it wherever it waits. One loop per stop: the loop takes the value.
class AcceptStop {
 public:
  explicit AcceptStop(const asio::any_io_executor& ex) : channel_(ex, 1) {}

  void stop();
  // Completes once stop() was called (at once when it already was).
  Task<void> stopped();

 private:
  ConcurrentChannel<void(std::error_code, bool)> channel_;  // carries the one value sent: true
};

namespace detail {

// The pause after a transient accept failure.
inline constexpr std::chrono::milliseconds kAcceptBackoff{50};

// One non-blocking accept on a listening descriptor: the new descriptor,
// non-blocking and close-on-exec, or minus the errno value. The seam through
// which tests make accepting fail.
using AcceptCall = std::function<int(int listener_fd)>;
int accept_connection(int listener_fd);

// Announces the listener, then accepts until `stop` or until the listener
// itself fails, and starts one task per connection running `handler`.
// Transient accept failures (descriptor or memory exhaustion, aborted
// connections) are logged at most once a second and retried after a short
// pause. Ends with a value once stopped, with the Io error of a broken
// listener otherwise; the listener is closed as it ends. Listening runs it.
Task<std::expected<void, TransportError>> run_accept_loop(IpcListener listener, ConnectionHandler handler,
                                                          AcceptCall accept, std::shared_ptr<AcceptStop> stop);
// The same loop without announcing the listener, for a listener that is
// announced in its own words.
Task<std::expected<void, TransportError>> accept_connections(IpcListener listener, ConnectionHandler handler,
                                                             AcceptCall accept, std::shared_ptr<AcceptStop> stop);

}  // namespace detail

// How a Listening runs its loop; the defaults are the server's own.
struct ListeningOptions {
  // Whether the loop announces the listener ("IPC listener ready"); a
  // listener announced in its own words is not.
  bool announce = true;
  // The stop the loop ends at, when its owner already holds one; else a
  // stop of its own.
  std::shared_ptr<AcceptStop> stop;
  detail::AcceptCall accept = detail::accept_connection;
};

// A listener's life, the same for every listener of the server: it starts
// accepting on a task of its own at construction, stops accepting at stop()
// (the listener closes as its loop ends), and once it has ended, its socket
// file is removed in a step of its own, at the moment its owner chooses, and
// only while the path still names the file this listener bound.
class Listening {
 public:
  // Starts the accept loop on `ex`.
  Listening(const asio::any_io_executor& ex, IpcListener listener, ConnectionHandler handler, std::string name,
            ListeningOptions options = {});

  // Asks the loop to end; from any thread, any number of times.
  void stop() { stop_->stop(); }
  // The loop's end: a value once stopped, the Io error of a broken listener,
  // or the Task error of a loop that failed. May be awaited again after a
  // wait that was cancelled.
  Task<std::expected<void, TransportError>> ended();
  // After the end: removes the Unix socket file while it is still the one
  // bound, on the blocking pool. True when it was removed; false when there
  // is none (TCP, an abstract socket, already done) or the path now names
  // another file; the system's error when the removal failed.
  Task<std::expected<bool, IoError>> remove_socket_file();

 private:
  std::shared_ptr<AcceptStop> stop_;
  std::optional<OwnedFile> socket_file_;
  rt::JoinHandle<std::expected<void, TransportError>> loop_;
};

}  // namespace corvelin::ipc

#pragma once
// The test's end of a socket connection: a blocking descriptor it owns and
// closes, with a 30 s receive timeout so that a fault in the server shows as a
// failed read, not a hung test (a sanitizer build on a busy machine can take
// seconds over an 8 MiB line). Sends write every byte or report failure.
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace corvelin::ipc::testing {

class SocketPeer {
 public:
  explicit SocketPeer(int fd) : fd_(fd) {
    timeval tv{30, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  SocketPeer(SocketPeer&& other) noexcept : fd_(std::exchange(other.fd_, -1)), closed_(other.closed_) {}
  ~SocketPeer() {
    if (fd_ >= 0) ::close(fd_);
  }

  // -1 once closed.
  int fd() const { return fd_; }

  // Keeps writing until every byte is out; false when a write fails.
  bool send(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }
  // Ends the input; the other end reads end of file.
  void finish() { ::shutdown(fd_, SHUT_WR); }
  void close() { ::close(std::exchange(fd_, -1)); }

  // One line with its line feed, or what came before the input ended.
  std::string read_line() {
    std::string out;
    char c;
    while (::recv(fd_, &c, 1, 0) == 1) {
      out.push_back(c);
      if (c == '\n') break;
    }
    return out;
  }
  // Everything until the other end closes or a read fails (the timeout
  // included); closed() tells which.
  std::string read_to_end() {
    std::string out;
    char buf[4096];
    for (;;) {
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      // A socket closed with our bytes still unread reports a reset.
      if (n == 0 || (n < 0 && errno == ECONNRESET)) closed_ = true;
      if (n <= 0) return out;
      out.append(buf, static_cast<std::size_t>(n));
    }
  }
  bool closed() const { return closed_; }
  // Everything until the other end closes; nothing when it stays open.
  std::optional<std::string> read_until_closed() {
    std::string out = read_to_end();
    if (!closed_) return std::nullopt;
    return out;
  }

 private:
  int fd_;
  bool closed_ = false;
};

}  // namespace corvelin::ipc::testing

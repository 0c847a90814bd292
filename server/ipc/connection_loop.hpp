#pragma once
// The JSON-RPC loop of one connection: request lines cut at each line feed,
// read through an 8 KiB buffer, answered strictly one after another inside
// the connection's own task, each reply written as one line. A line longer
// than 8 MiB closes its connection and nothing else.
#include <array>
#include <cstddef>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <system_error>

#include "common/asio.hpp"
#include "server/ipc/call_front.hpp"
#include "server/ipc/connection_context.hpp"
#include "server/ipc/reply_sink.hpp"
#include "server/ipc/transport/listener.hpp"
#include "server/ipc/transport/peek.hpp"

namespace corvelin::ipc {

// The longest JSON-RPC request line, line end not counted.
inline constexpr std::size_t kMaxRequestLineBytes = 8 * 1024 * 1024;

// Reads lines from a stream through a fixed buffer of its own. The stream
// must outlive the reader; bytes read past the last line stay in the buffer
// and are lost with the reader.
template <class Stream>
class LineReader {
 public:
  static constexpr std::size_t kBufferSize = 8192;

  enum class Status {
    Line,     // a line (the end of input may have cut it off)
    End,      // end of input before any byte of a line
    TooLong,  // more bytes than the limit before the line feed
    Failed,   // the stream reported `error`
  };
  struct Outcome {
    Status status;
    std::error_code error;
  };

  explicit LineReader(Stream& stream) : stream_(stream) {}
  LineReader(const LineReader&) = delete;
  LineReader& operator=(const LineReader&) = delete;

  // The next line into `line`, without its line feed and one carriage return
  // right before it. At most `limit` bytes (the carriage return of a CR LF
  // not counted) are ever collected.
  Task<Outcome> read_line(std::string& line, std::size_t limit) {
    line.clear();
    for (;;) {
      if (begin_ == end_ && !ended_) {
        auto [ec, n] = co_await stream_.async_read_some(asio::buffer(buffer_), use_tuple);
        if (ec && ec != asio::error::eof) co_return Outcome{Status::Failed, ec};
        // Asking again after the end of input would wait for an event that
        // never comes, so the end is remembered.
        ended_ = ec == asio::error::eof || n == 0;
        begin_ = 0;
        end_ = ended_ ? 0 : n;
      }
      if (begin_ == end_) {
        if (line.empty()) co_return Outcome{Status::End, {}};
        co_return Outcome{line.size() > limit ? Status::TooLong : Status::Line, {}};
      }
      const char* start = buffer_.data() + begin_;
      const auto* feed = static_cast<const char*>(std::memchr(start, '\n', end_ - begin_));
      const std::size_t take = feed ? static_cast<std::size_t>(feed - start) : end_ - begin_;
      // One byte of slack: it may be the carriage return of a CR LF.
      if (line.size() + take > limit + 1) co_return Outcome{Status::TooLong, {}};
      line.append(start, take);
      begin_ += take;
      if (feed) {
        ++begin_;
        if (line.ends_with('\r')) line.pop_back();
        co_return Outcome{line.size() > limit ? Status::TooLong : Status::Line, {}};
      }
    }
  }

  // Bytes read from the stream and not yet handed out.
  std::size_t buffered() const { return end_ - begin_; }
  // Whether the stream has reported the end of its input.
  bool ended() const { return ended_; }

 private:
  Stream& stream_;
  std::array<char, kBufferSize> buffer_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
  bool ended_ = false;
};

// How the lines of a connection are answered: a line that begins with "["
// goes to `batch`, any other to `single`. The handler appends the reply text,
// without a line end, to the sink (nothing for notifications); false means
// the connection must close. The line stays valid until the returned task
// has finished.
struct JsonRpcHandlers {
  using Handler = std::function<Task<bool>(std::string_view line, const ConnectionContext& context, ReplySink& sink)>;
  Handler single;
  Handler batch;
  // Once set, the connection takes no further line. Absent: never set.
  std::shared_ptr<const ShutdownFlag> stopping;
};

// The request handlers of the dispatcher, working with `services`; a batch
// stops between two elements once `stopping` is set.
JsonRpcHandlers dispatching_handlers(DispatchServices services, std::shared_ptr<const ShutdownFlag> stopping);

// Serves the connection until the end of input, a read error, a line that is
// not UTF-8 or too long, a reply that cannot be written, or the server's
// stop (checked before each line); then closes it. Replies are written as
// they are produced, so a batch's reply is never held whole. The auth mode is
// read once, at the start, into the context. Never fails.
Task<void> serve_jsonrpc_connection(IpcStream stream, ConnectionContext context, JsonRpcHandlers handlers);
Task<void> serve_jsonrpc_connection(PeekedStream stream, ConnectionContext context, JsonRpcHandlers handlers);

}  // namespace corvelin::ipc

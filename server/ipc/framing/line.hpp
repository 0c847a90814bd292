#pragma once
// Newline framing on a connection: requests are lines read through the
// shared bounded line reader (8 KiB reads, a limit the caller gives, CR LF
// and LF alike), replies are written as one line each, as they grow.
#include <cstddef>
#include <string>

#include "common/asio.hpp"
#include "common/line_reader.hpp"
#include "server/ipc/framing/request_framing.hpp"
#include "server/ipc/framing/reply_sink.hpp"
#include "server/ipc/transport/connection_stream.hpp"

namespace corvelin::ipc {

// Gathers the reply and writes it to the stream once it passes the flush
// threshold and at the end, where the line feed is added. A line's reply
// thus needs at most the threshold plus one piece in memory, however many
// pieces it has, counted against the stream's budget; the socket's
// back-pressure paces the rest, and a peer that stops reading, or reads too
// slowly, meets the stream's deadlines for a reply.
class StreamReplySink final : public ReplySink {
 public:
  static constexpr std::size_t kFlushThreshold = 64 * 1024;

  explicit StreamReplySink(ConnectionStream& stream) : ReplySink(stream.message_guard()), stream_(stream) {}

  Task<bool> piece_added() override;
  Task<bool> finish() override;
  Task<void> abandon() override;

 private:
  Task<bool> write_out(ConnectionStream::ReplyPart part);

  ConnectionStream& stream_;
  bool line_started_ = false;  // part of this line's reply is already written
};

// Lines in, lines out, over a stream that must outlive the framing.
class LineFraming final : public RequestFraming {
 public:
  LineFraming(ConnectionStream& stream, std::size_t limit) : reader_(stream), sink_(stream), limit_(limit) {}

  Task<Next> next_request() override;
  std::string_view request() const override { return reader_.line(); }
  ReplySink& replies() override { return sink_; }
  std::size_t buffered() const override { return reader_.buffered(); }

 private:
  LineReader reader_;
  StreamReplySink sink_;
  std::size_t limit_;
};

}  // namespace corvelin::ipc

#pragma once
// Sealed framing on a connection that agreed session keys: each request is
// one length-prefixed frame opened with the client-to-server key, each reply
// one frame sealed with the server-to-client key under a fresh nonce. A
// frame is one piece, so a reply is built whole and refused once it outgrows
// what a frame may carry. Every failure ends the connection after its WARN
// line; a frame that fails to open yields no plaintext byte.
#include <cstddef>
#include <string>
#include <string_view>

#include "common/asio.hpp"
#include "common/charged_buffer.hpp"
#include "server/ipc/framing/frame_buffer.hpp"
#include "server/ipc/framing/request_framing.hpp"
#include "server/ipc/framing/reply_sink.hpp"
#include "server/ipc/transport/connection_stream.hpp"
#include "server/ipc/zarn/keys.hpp"
#include "server/ipc/zarn/sealed_frame.hpp"

namespace corvelin::ipc {

class SealedFraming final : public RequestFraming {
 public:
  // The largest reply text: sealed, it fills a frame of the reader's limit.
  static const std::size_t kMaxReplyBytes;

  // Reads from the stream's next byte on; the stream must outlive the
  // framing. The framing keeps the keys only inside its ciphers. A reply
  // past kMaxReplyBytes is told to `too_large` (the protocol's own line)
  // and closes the connection.
  SealedFraming(ConnectionStream& stream, const zarn::SessionKeys& keys,
                BoundedReplySink::TooLarge too_large = nullptr);

  // End for an input that ends anywhere in a frame; Failed after the WARN
  // line of a read error (an oversized length included) or of a plaintext
  // that is not UTF-8; Rejected, with the error's display text, after the
  // WARN line of a frame that does not open.
  Task<Next> next_request() override;
  std::string_view request() const override { return request_; }
  ReplySink& replies() override { return sink_; }
  std::size_t buffered() const override { return frames_.unread(); }
  bool answers_blank() const override { return true; }

 private:
  Task<bool> deliver(std::string_view reply);

  ConnectionStream& stream_;
  // The session's two ciphers, set up once; their key schedules are wiped
  // when the framing goes.
  zarn::FrameOpener opener_;
  zarn::FrameSealer sealer_;
  ChargedBuffer sealed_;   // the reply being written, sealed
  ChargedBuffer request_;  // the opened request's text, until the next request
  // Read ahead: one read takes in the length and the payload (and any frame
  // behind them) rather than a read for each. Small to start with: most
  // requests are short, and it grows with the bytes that arrive.
  FrameBuffer frames_;
  BoundedReplySink sink_;
};

}  // namespace corvelin::ipc

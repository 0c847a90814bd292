#pragma once
// How a connection's request texts arrive and its replies leave, whatever
// the bytes on the wire: a connection's loop holds one framing at a time and
// can put another in its place between two requests. A framing knows bytes
// only, no protocol above them and no method names.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "common/asio.hpp"
#include "common/io_error.hpp"
#include "server/ipc/framing/reply_sink.hpp"

namespace corvelin::ipc {

class RequestFraming {
 public:
  enum class Status {
    Request,  // a request text (not checked for UTF-8 or blankness)
    End,      // the input ended before any byte of a request
    TooLong,  // the request passed the framing's limit
    Failed,   // reading failed with `error`
    Rejected, // a request arrived but failed its integrity check, for `reason`
  };
  struct Next {
    Status status;
    std::optional<IoError> error;
    std::string reason;  // Rejected only
  };

  virtual ~RequestFraming() = default;

  // The next request text, read into request(); the framing holds it, and
  // its charge, until the next call.
  virtual Task<Next> next_request() = 0;
  // The request text read last.
  virtual std::string_view request() const = 0;
  // Where the reply to the request just read goes.
  virtual ReplySink& replies() = 0;
  // Bytes read from the connection and not yet handed out as a request; they
  // are lost if this framing is replaced.
  virtual std::size_t buffered() const = 0;
  // Whether a request text that is empty or blank is answered (a frame was
  // sent on purpose) rather than skipped (a blank line).
  virtual bool answers_blank() const { return false; }
};

}  // namespace corvelin::ipc

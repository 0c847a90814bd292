#pragma once
// Where the reply to one request text goes, piece by piece (a reply that
// answers many requests comes in many pieces), so that it is never held
// whole: the line framing's sink (framing/line) writes it out as it grows,
// a one-piece sink builds it whole but refuses to grow past a frame limit. What a reply holds past the budget's
// allowance counts against the connection's message budget until it is
// written; a reply that would pass the budget is dropped, and the
// connection closes.
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "common/asio.hpp"
#include "common/charged_buffer.hpp"
#include "common/message_budget.hpp"

namespace corvelin::ipc {

class ReplySink {
 public:
  virtual ~ReplySink() = default;

  // The reply text not yet handed on; the next piece is appended here,
  // charged before the text grows. No piece appended for a line means no
  // reply at all (notifications).
  ChargedBuffer& text() { return text_; }
  // A whole piece was appended. False: the connection must close.
  virtual Task<bool> piece_added() = 0;
  // The line's reply is complete and is handed on (nothing when no piece
  // was appended). False: the connection must close.
  virtual Task<bool> finish() = 0;
  // The line ends unanswered midway (the server is stopping): what a stream
  // sink holds is still written, a one-piece sink drops it.
  virtual Task<void> abandon() = 0;

 protected:
  // `share`: the connection's share of the budget; none, nothing is counted.
  explicit ReplySink(MessageGuard* share = nullptr) : text_(share) {}
  // Whether the text grew only as far as the budget let it; false, after the
  // budget's WARN, when an append was refused: the text is then dropped.
  bool counted();
  // The text is done with: its room past the allowance goes, and its charge
  // with it.
  void let_go() { text_.reset(); }

  ChargedBuffer text_;

 public:
  // The connection's share of the budget, which the request this reply
  // answers counts against too; none when nothing is counted.
  MessageGuard* share() const { return text_.share(); }
};

// Builds the reply whole, for a transport that must send it as one frame.
// Past `limit` bytes it stops (telling `too_large`, if given), drops what it
// holds and the connection closes; the check follows each piece, so at most
// one piece more than the limit is ever held.
class BoundedReplySink final : public ReplySink {
 public:
  // Sends one complete reply; false when it could not be sent.
  using Deliver = std::function<Task<bool>(std::string_view reply)>;
  // Told the limit a reply passed, once, before the connection closes: the
  // protocol above writes the line that says so.
  using TooLarge = void (*)(std::size_t limit);

  // `share`: the connection's share of the message budget, or none.
  BoundedReplySink(std::size_t limit, Deliver deliver, MessageGuard* share = nullptr, TooLarge too_large = nullptr);

  Task<bool> piece_added() override;
  Task<bool> finish() override;
  Task<void> abandon() override;

 private:
  bool within_limit();

  std::size_t limit_;
  Deliver deliver_;
  TooLarge too_large_;
};

}  // namespace corvelin::ipc

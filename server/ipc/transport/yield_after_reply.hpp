#pragma once
// When a connection's next read, right after a reply went out, first gives
// the event loop to other connections and then looks at the socket without
// waiting: the peer needs that moment to read the reply and send its next
// request, which the read then finds at once instead of waiting for it.
#include <cstddef>
#include <cstdint>
#include <utility>

namespace corvelin::ipc {

// One connection's record of its reads and replies; belongs to its stream.
// The yield is tried after a reply written in place when the last socket
// read had emptied the socket (anything else, and the request may already
// be there). While yields find the request they go on; after one that finds
// nothing a few more are tried, then only one reply in every sixteen tries
// it, so an idle loop or a slow peer costs one post now and then.
class YieldAfterReply {
 public:
  // A reply went out whole at once, without waiting for room.
  void replied() { answered_ = true; }
  // A read of the socket (not of handed-back bytes) left it empty or not.
  void read_socket(bool emptied) { emptied_ = emptied; }

  // At a read of the socket: whether to yield first and look. Each reply
  // counts for one read only, whatever this says.
  bool yield_first() {
    if (!std::exchange(answered_, false) || !emptied_) return false;
    if (credit_ == 0 && ++since_yield_ != kProbeEvery) return false;
    since_yield_ = 0;
    return true;
  }
  // What the look after the yield found: `n` bytes, emptying the socket or not.
  void looked(std::size_t n, bool emptied) {
    if (n > 0) {
      credit_ = kCredit;
      emptied_ = emptied;
    } else if (credit_ > 0) {
      --credit_;
    }
  }

 private:
  // How many yields that find nothing are still tried after one that found
  // the request, and how often one is tried otherwise.
  static constexpr std::uint8_t kCredit = 3;
  static constexpr std::uint8_t kProbeEvery = 16;

  bool emptied_ = false;        // the last socket read left nothing behind
  bool answered_ = false;       // and a reply has gone out in place since
  std::uint8_t credit_ = 0;     // yields still tried after the last that found nothing
  std::uint8_t since_yield_ = 0;  // replies since a yield was last tried
};

}  // namespace corvelin::ipc

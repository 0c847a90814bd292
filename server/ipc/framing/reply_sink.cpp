/*
 * Holds the budget check that every reply sink shares, plus the one-frame sink. Each piece is
 * checked against the frame limit and then against the budget. finish checks once more and hands
 * the whole text to deliver_.
 */
#include "server/ipc/framing/reply_sink.hpp"

#include <utility>


namespace corvelin::ipc {

bool ReplySink::counted() {
  if (!text_.refused()) return true;
  text_.release();
  return false;
}

BoundedReplySink::BoundedReplySink(std::size_t limit, Deliver deliver, MessageGuard* share, TooLarge too_large)
    : ReplySink(share), limit_(limit), deliver_(std::move(deliver)), too_large_(too_large) {}

bool BoundedReplySink::within_limit() {
  // The size limit is checked before the budget, so an oversize reply reports too_large_ even when
  // the budget also refused.
  if (text_.size() > limit_) {
    if (too_large_) too_large_(limit_);
    let_go();
    return false;
  }
  return counted();
}

Task<bool> BoundedReplySink::piece_added() { co_return within_limit(); }

Task<bool> BoundedReplySink::finish() {
  if (!within_limit()) co_return false;
  if (text_.empty()) co_return true;
  const bool delivered = co_await deliver_(text_);
  // The text is let go whatever deliver_ returned, so its charge ends with the send.
  let_go();
  co_return delivered;
}

Task<void> BoundedReplySink::abandon() {
  let_go();
  co_return;
}

}  // namespace corvelin::ipc

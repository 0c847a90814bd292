#include "server/ipc/framing/reply_sink.hpp"

#include <utility>

#include "common/log.hpp"
#include "common/log_targets.hpp"

namespace corvelin::ipc {

BoundedReplySink::BoundedReplySink(std::size_t limit, Deliver deliver) : limit_(limit), deliver_(std::move(deliver)) {}

bool BoundedReplySink::within_limit() {
  if (text_.size() <= limit_) return true;
  LOG_WARN(kServerTarget, "JSON-RPC reply larger than {} bytes — closing connection", limit_);
  std::string().swap(text_);
  return false;
}

Task<bool> BoundedReplySink::piece_added() { co_return within_limit(); }

Task<bool> BoundedReplySink::finish() {
  if (!within_limit()) co_return false;
  if (text_.empty()) co_return true;
  const bool delivered = co_await deliver_(text_);
  text_.clear();
  co_return delivered;
}

Task<void> BoundedReplySink::abandon() {
  text_.clear();
  co_return;
}

}  // namespace corvelin::ipc

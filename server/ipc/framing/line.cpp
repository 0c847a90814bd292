#include "server/ipc/framing/line.hpp"

namespace corvelin::ipc {

Task<bool> StreamReplySink::piece_added() {
  if (!counted()) co_return false;
  if (text_.size() < kFlushThreshold) co_return true;
  co_return co_await write_out(ConnectionStream::ReplyPart::More);
}

Task<bool> StreamReplySink::finish() {
  // No reply at all, but not a reply refused before any of it was written
  // (the budget would not keep the values it was to be written from): that
  // one closes the connection as any reply past the budget does.
  if (text_.empty() && !line_started_ && !text_.refused()) co_return true;
  text_.push_back('\n');
  bool written = counted();
  if (written) written = co_await write_out(ConnectionStream::ReplyPart::Last);
  line_started_ = false;
  // A buffer that one large reply grew is not kept for the connection's
  // whole life; the usual small one is, so single replies allocate nothing.
  let_go();
  co_return written;
}

Task<void> StreamReplySink::abandon() {
  if (!text_.empty()) co_await write_out(ConnectionStream::ReplyPart::Last);
  line_started_ = false;
  let_go();
}

Task<bool> StreamReplySink::write_out(ConnectionStream::ReplyPart part) {
  const std::error_code failed = co_await stream_.write_all(text_.view(), part);
  text_.clear();
  line_started_ = true;
  co_return !failed;
}

Task<RequestFraming::Next> LineFraming::next_request() {
  const auto outcome = co_await reader_.read_line(limit_);
  switch (outcome.status) {
    case LineReader::Status::Line:
      co_return Next{Status::Request, std::nullopt, {}};
    case LineReader::Status::End:
      co_return Next{Status::End, std::nullopt, {}};
    case LineReader::Status::TooLong:
      co_return Next{Status::TooLong, std::nullopt, {}};
    case LineReader::Status::Failed:
      break;
  }
  co_return Next{Status::Failed, IoError::from_error_code(outcome.error), {}};
}

}  // namespace corvelin::ipc

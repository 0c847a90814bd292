#include "server/ipc/framing/line.hpp"

namespace corvelin::ipc {

Task<bool> StreamReplySink::piece_added() {
  if (text_.size() < kFlushThreshold) co_return true;
  co_return co_await write_out();
}

Task<bool> StreamReplySink::finish() {
  if (text_.empty() && !line_started_) co_return true;
  text_.push_back('\n');
  const bool written = co_await write_out();
  line_started_ = false;
  // A buffer that one large reply grew is not kept for the connection's
  // whole life; the usual small one is, so single replies allocate nothing.
  if (text_.capacity() > 2 * kFlushThreshold) std::string().swap(text_);
  co_return written;
}

Task<void> StreamReplySink::abandon() {
  if (!text_.empty()) co_await write_out();
  line_started_ = false;
}

Task<bool> StreamReplySink::write_out() {
  auto [ec, n] = co_await asio::async_write(stream_, asio::buffer(text_), use_tuple);
  text_.clear();
  line_started_ = true;
  co_return !ec;
}

Task<RequestFraming::Next> LineFraming::next_request(std::string& request) {
  const auto outcome = co_await reader_.read_line(request, limit_);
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

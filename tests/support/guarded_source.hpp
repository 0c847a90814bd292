#pragma once
// A byte source with a share of a message budget of its own, as a connection
// has: it hands out scripted chunks, then ends, fails, or waits for good (so
// a test can cancel a read in the middle of a message).
#include <algorithm>
#include <chrono>
#include <cstring>
#include <deque>
#include <span>
#include <string>
#include <vector>

#include "common/asio.hpp"
#include "common/line_reader.hpp"
#include "common/message_budget.hpp"

namespace corvelin::testing {

class GuardedSource final : public ByteSource {
 public:
  enum class After { End, Fail, Hang };
  GuardedSource(MessageBudget& budget, std::vector<std::string> chunks, After after = After::End)
      : guard_(budget), chunks_(chunks.begin(), chunks.end()), after_(after) {}

  Task<ReadSome> read_some(std::span<char> into) override {
    if (chunks_.empty()) {
      if (after_ == After::Fail) co_return ReadSome{asio::error::connection_reset, 0};
      if (after_ == After::Hang) {
        asio::steady_timer forever(co_await asio::this_coro::executor, std::chrono::hours(1));
        co_await forever.async_wait(use_tuple);
      }
      co_return ReadSome{asio::error::eof, 0};
    }
    std::string& front = chunks_.front();
    const std::size_t n = std::min(into.size(), front.size());
    std::memcpy(into.data(), front.data(), n);
    front.erase(0, n);
    if (front.empty()) chunks_.pop_front();
    co_return ReadSome{{}, n};
  }
  MessageGuard* message_guard() override { return &guard_; }

 private:
  MessageGuard guard_;
  std::deque<std::string> chunks_;
  After after_;
};

}  // namespace corvelin::testing

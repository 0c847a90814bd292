#include "server/ipc/binrpc/channel.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "common/io_error.hpp"
#include "common/log.hpp"
#include "common/log_limit.hpp"
#include "common/log_targets.hpp"
#include "common/charged_buffer.hpp"
#include "common/charged_value.hpp"
#include "common/message_budget.hpp"
#include "server/ipc/binrpc/codec.hpp"
#include "server/ipc/binrpc/frame_limits.hpp"
#include "server/ipc/binrpc/handler.hpp"
#include "server/ipc/framing/frame_buffer.hpp"
#include "server/ipc/framing/frame_header.hpp"

namespace corvelin::ipc {
namespace {

using Clock = std::chrono::steady_clock;
using binrpc::RpcResponse;

// A request from when it was read until its answer is written.
struct TrackedRequest {
  std::uint64_t id = 0;
  // Which request under that id: an id comes free again once its request is
  // cancelled, and the answer of the cancelled one must not go out for the
  // next one.
  std::uint64_t serial = 0;
  Clock::time_point deadline;
  core::CorvelinRpcRequest method = core::CorvelinRpcRequest::health_liveness;
  binrpc::RequestContext context;
};

// Whether answering takes the core's lock, and so may wait long enough for
// its deadline to matter while it runs.
bool may_wait(core::CorvelinRpcRequest request, bool checked_by_front) {
  using R = core::CorvelinRpcRequest;
  if (checked_by_front) return true;
  switch (request) {
    case R::health_liveness:
    case R::capabilities_list:
    case R::identity_get:
    case R::system_ping:
    case R::system_version:
      return false;
    default:
      return true;
  }
}

// The span every line about one request carries.
std::string request_span(const TrackedRequest& request) {
  std::string trace;
  for (auto byte = request.context.trace_context.trace_id.rbegin();
       byte != request.context.trace_context.trace_id.rend(); ++byte) {
    fmt::format_to(std::back_inserter(trace), "{:02x}", *byte);
  }
  const auto& left = request.context.deadline;
  return fmt::format(R"(RPC{{rpc.trace_id={} rpc.deadline={}.{:09}s otel.kind="server" otel.name="{}"}})", trace,
                     left.secs, left.nanos, core::rpc_method_name(request.method));
}

void request_event(log::Level level, const TrackedRequest& request, std::string_view message) {
  if (!log::enabled(level, kBinaryRpcFrameworkTarget, "RPC")) return;
  log::emit(level, kBinaryRpcFrameworkTarget, message, {}, request_span(request));
}

// One caller can send any number of requests already out of time, so these
// lines go through the repeat limiter: one site for every way a request
// meets its deadline.
void deadline_exceeded(const TrackedRequest& request) {
  constexpr std::string_view kMessage = "DeadlineExceeded";
  if (!log::enabled(log::Level::Error, kBinaryRpcFrameworkTarget, "RPC")) return;
  static log::RepeatLimiter site(log::limiter_registry(), log::Level::Error, kBinaryRpcFrameworkTarget, kMessage);
  if (!site.admit(log::LimitClock::now())) return;
  log::emit(log::Level::Error, kBinaryRpcFrameworkTarget, kMessage, {}, request_span(request));
}

void stream_failed(std::string_view why) {
  LOG_WARN_LIMITED(kBinaryRpcFrameworkTarget, "Requests stream errored out: {}", why);
}

// An answer waiting to be written, with the serial of its request and the
// size of its frame.
struct QueuedResponse {
  std::uint64_t serial = 0;
  std::size_t frame_bytes = 0;
  RpcResponse response;
};

// A queued answer holds about what it encodes to, until it is written.
std::size_t memory_held(const QueuedResponse& queued) { return queued.frame_bytes; }

class Channel {
 public:
  Channel(ConnectionStream stream, std::shared_ptr<const Services> services,
          std::optional<ConnectionContext> front_context, std::size_t frame_limit)
      : stream_(std::move(stream)),
        services_(std::move(services)),
        front_context_(std::move(front_context)),
        frames_(stream_, frame_limit),
        out_(stream_.message_guard()) {}

  // Every iteration ends with the queue written, so a stop seen at the next
  // request leaves no answer behind.
  Task<void> run() {
    for (;;) {
      bool caught_up = false;  // no frame can be waiting unseen
      if (held_) {
        if (stopping()) co_return;
        const auto [request, read_at] = *std::exchange(held_, std::nullopt);
        if (auto waiting = start_request(request, read_at, Clock::now())) co_await run_request(*waiting);
      } else {
        auto frame = co_await frames_.next();
        if (!frame) {
          if (frame.error().kind != FrameError::Kind::End) frame_failed(frame.error());
          co_return;
        }
        if (stopping()) co_return;
        // Nothing had arrived behind this frame when it was read. If it is
        // dealt with at once, a frame arriving after that is one the answer
        // beats anyway, as it would a moment later, once written: reading
        // for it would cost a system call on every request and find nothing.
        caught_up = frames_.arrived_alone();
        auto message = decode(*frame);
        if (!message) co_return;
        if (auto waiting = start(*message)) {
          co_await run_request(*waiting);
          caught_up = false;
        }
      }
      // An answer that the budget could not hold ends the connection.
      if (over_budget_) co_return;
      if (!caught_up && !co_await read_ahead()) {
        // A bad frame ends the connection, but the requests that came ahead
        // of it in the same read were run: their answers still go out, as
        // they would have had the bad frame come a moment later.
        co_await flush();
        co_return;
      }
      if (over_budget_ || !co_await flush()) co_return;
    }
  }

 private:
  // The server began to stop: no further request reaches the core, which
  // waits only for those already running.
  bool stopping() const { return services_->stop_requested(); }

  void frame_failed(const FrameError& error) {
    stream_failed(frame_io_error(error, kBinaryRpcFrameTexts).display());
  }

  // Frames already here come first: a cancel among them still stops its
  // request's answer from going out. Once the queue is full the next request
  // waits, decoded, for the queue to be written; the frames before it are
  // still read, so the cancels right behind the last request run are
  // honoured wherever the queue filled.
  Task<bool> read_ahead() {
    while (!held_ && !stopping() && !over_budget_) {
      auto ready = frames_.next_ready();
      if (!ready) co_return true;
      if (!*ready) {
        frame_failed(ready->error());
        co_return false;
      }
      auto message = decode(**ready);
      if (!message) co_return false;
      auto* request = std::get_if<binrpc::RpcRequest>(&*message);
      if (request == nullptr || queue_.size() < kPendingResponses) {
        if (auto waiting = start(*message)) co_await run_request(*waiting);
        continue;
      }
      const auto now = Clock::now();
      expire(now);
      // A second request under an id in flight is ignored as it arrives,
      // before the write ends that request's tracking.
      if (!ignored_as_duplicate(*request)) held_.emplace(*request, now);
    }
    co_return true;
  }

  std::optional<binrpc::ClientMessage> decode(std::string_view payload) {
    auto message = binrpc::decode_client_message(payload);
    if (!message) {
      stream_failed(message.error().text);
      return std::nullopt;
    }
    return std::move(*message);
  }

  std::vector<TrackedRequest>::iterator find_id(std::uint64_t id) {
    return std::find_if(tracked_.begin(), tracked_.end(), [id](const TrackedRequest& t) { return t.id == id; });
  }
  std::vector<TrackedRequest>::iterator find_serial(std::uint64_t serial) {
    return std::find_if(tracked_.begin(), tracked_.end(),
                        [serial](const TrackedRequest& t) { return t.serial == serial; });
  }

  bool ignored_as_duplicate(const binrpc::RpcRequest& request) {
    if (find_id(request.id) == tracked_.end()) return false;
    LOG_DEBUG(kBinaryRpcFrameworkTarget, "request id {} is already in flight — ignored", request.id);
    return true;
  }

  // Requests whose deadline has passed stop being tracked; their answers,
  // queued or still to come, are not written.
  void expire(Clock::time_point now) {
    std::erase_if(tracked_, [now](const TrackedRequest& request) {
      if (request.deadline > now) return false;
      deadline_exceeded(request);
      return true;
    });
  }

  // Runs a cancel, or starts a request (see start_request); a request that
  // must still be run comes back, tracked, for run_request.
  std::optional<TrackedRequest> start(const binrpc::ClientMessage& message) {
    const auto now = Clock::now();
    if (const auto* cancel = std::get_if<binrpc::RpcCancel>(&message)) {
      expire(now);
      LOG_INFO_F(kBinaryRpcFrameworkTarget, log::fields(log::display("request_id", cancel->request_id)),
                 "ReceiveCancel");
      if (auto tracked = find_id(cancel->request_id); tracked != tracked_.end()) {
        request_event(log::Level::Info, *tracked, "ResponseCancelled");
        tracked_.erase(tracked);
      }
      return std::nullopt;
    }
    return start_request(std::get<binrpc::RpcRequest>(message), now, now);
  }

  // `read_at` starts the request's deadline: a request held while the queue
  // was written keeps the time it arrived. One that only reports fixed facts
  // is answered and queued here, with no suspension and no coroutine of its
  // own (the cheapest requests are the ones sent most often); the others
  // come back tracked, to be run.
  std::optional<TrackedRequest> start_request(const binrpc::RpcRequest& request, Clock::time_point read_at,
                                              Clock::time_point now) {
    expire(now);
    if (ignored_as_duplicate(request)) return std::nullopt;
    TrackedRequest tracked{request.id, ++serials_, binrpc::deadline_at(read_at, request.context.deadline),
                           request.message, request.context};
    request_event(log::Level::Info, tracked, "ReceiveRequest");
    if (tracked.deadline <= now) {
      // Already out of time: its method is not run at all.
      deadline_exceeded(tracked);
      return std::nullopt;
    }
    tracked_.push_back(tracked);
    if (front_context_) return tracked;
    auto fixed = fixed_binary_rpc_answer(tracked.method);
    if (!fixed) return tracked;
    request_event(log::Level::Info, tracked, "BeginRequest");
    // Answered in the same instant: `now` is still the time.
    over_budget_ = !finish_request(tracked, BinaryRpcAnswer(std::move(*fixed)), now) || over_budget_;
    return std::nullopt;
  }

  // Runs the request to its answer and queues it, unless its deadline
  // passed first.
  Task<void> run_request(const TrackedRequest& request) {
    request_event(log::Level::Info, request, "BeginRequest");
    auto given = co_await answer_within_deadline(request);
    over_budget_ = !finish_request(request, std::move(given), Clock::now()) || over_budget_;
  }

  // Queues the answer, which came at `now`; none, or one that comes after
  // the deadline, ends the request's tracking instead. False when holding
  // the answer until it is written would pass the message budget: the
  // connection closes (after the budget's WARN).
  bool finish_request(const TrackedRequest& request, std::optional<BinaryRpcAnswer> answer, Clock::time_point now) {
    if (!answer || now >= request.deadline) {
      if (auto late = find_serial(request.serial); late != tracked_.end()) {
        deadline_exceeded(*late);
        tracked_.erase(late);
      }
      return true;
    }
    request_event(log::Level::Info, request, "CompleteRequest");
    RpcResponse response{request.id, std::move(*answer)};
    const std::size_t size = kFrameHeaderBytes + binrpc::encoded_response_size(response);
    auto queued = Charged<QueuedResponse>::kept(QueuedResponse{request.serial, size, std::move(response)},
                                                stream_.message_guard());
    if (!queued) return false;
    queue_.push_back(std::move(*queued));
    request_event(log::Level::Info, request, "BufferResponse");
    return true;
  }

  Task<BinaryRpcAnswer> answer(core::CorvelinRpcRequest method) {
    if (front_context_) {
      auto refused = co_await admit_binary_request(*services_, *front_context_, method);
      if (refused) co_return std::unexpected(std::move(*refused));
    }
    co_return co_await handle_binary_rpc_request(services_->core, method);
  }

  // None when the deadline came first: a request that waits on the core
  // (its lock held by the stop, say) is stopped there.
  Task<std::optional<BinaryRpcAnswer>> answer_within_deadline(const TrackedRequest& request) {
    if (request.deadline == Clock::time_point::max() || !may_wait(request.method, front_context_.has_value())) {
      co_return co_await answer(request.method);
    }
    asio::steady_timer timer(co_await asio::this_coro::executor, request.deadline);
    auto raced = co_await (answer(request.method) || timer.async_wait(use_tuple));
    if (raced.index() == 1) co_return std::nullopt;
    co_return std::get<0>(std::move(raced));
  }

  // Writes every queued answer whose request is still tracked, in one write.
  Task<bool> flush() {
    if (queue_.empty()) co_return true;
    expire(Clock::now());
    out_.clear();
    sent_.clear();
    // The frames are counted before they are encoded: the queued answers
    // and their frames are both held until the queue is let go.
    std::size_t frames = 0;
    for (const auto& queued : queue_) {
      if (find_serial(queued->serial) != tracked_.end()) frames += queued->frame_bytes;
    }
    if (!out_.reserve(frames)) co_return false;
    for (const auto& queued : queue_) {
      auto tracked = find_serial(queued->serial);
      if (tracked == tracked_.end()) continue;
      const std::size_t at = out_.size();
      // Within the room reserved: never refused.
      out_.append(kFrameHeaderBytes, '\0');
      (void)binrpc::encode_response(queued->response, out_);
      const FrameHeader header = encode_frame_header(static_cast<std::uint32_t>(out_.size() - at - kFrameHeaderBytes));
      std::ranges::copy(header, out_.data() + at);
      sent_.push_back(*tracked);
      tracked_.erase(tracked);
    }
    queue_.clear();
    if (out_.empty()) co_return true;
    // Counted until written: a peer that does not read holds them.
    const std::error_code ec = co_await stream_.write_all(out_.view());
    out_.reset();
    // A write that stalled has had its WARN.
    if (ec == asio::error::timed_out) co_return false;
    if (ec) {
      stream_failed(IoError::from_error_code(ec).display());
      co_return false;
    }
    for (const auto& request : sent_) request_event(log::Level::Info, request, "SendResponse");
    co_return true;
  }

  ConnectionStream stream_;
  std::shared_ptr<const Services> services_;
  // The context the front checks each request with; none: no request passes it.
  std::optional<ConnectionContext> front_context_;
  FrameBuffer frames_;
  std::vector<TrackedRequest> tracked_;  // at most one more than the queue holds
  std::vector<Charged<QueuedResponse>> queue_;
  // A request read while the queue was full, with the time it was read: run
  // once the queue is written.
  std::optional<std::pair<binrpc::RpcRequest, Clock::time_point>> held_;
  std::uint64_t serials_ = 0;  // the last serial given
  bool over_budget_ = false;   // an answer could not be held: the connection ends
  std::vector<TrackedRequest> sent_;  // the requests of the answers in out_
  ChargedBuffer out_;                 // frames of the answers being written
};

}  // namespace

Task<void> serve_binary_rpc_connection(ConnectionStream stream, std::shared_ptr<const Services> services,
                                       std::optional<ConnectionContext> front_context, std::size_t frame_limit) {
  Channel channel(std::move(stream), std::move(services), std::move(front_context), frame_limit);
  co_await channel.run();
}

}  // namespace corvelin::ipc

#include "core/defense/quarantine_writer.hpp"

#include <algorithm>
#include <exception>
#include <limits>
#include <optional>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "common/log.hpp"
#include "common/log_limit.hpp"
#include "common/log_targets.hpp"

namespace corvelin::core {
namespace {

constexpr std::string_view kUnusableText = "quarantine map unusable: poisoned lock: another task failed inside";
// What an unusable store settles: it never changes again, so nothing is left to write.
constexpr QuarantineWriter::Generation kEverything = std::numeric_limits<QuarantineWriter::Generation>::max();

// Under a lasting shortage (memory, or a full disk) every write fails the
// same way: the first line is written at once, the others of each minute
// counted in the summary line that comes before the next one written.
constexpr std::string_view kWriterFailedFormat = "Quarantine writer failed: {}; the next change rewrites the whole map";
log::RepeatLimiter g_writer_failed_site(log::limiter_registry(), log::Level::Error, kDefenseTarget,
                                        kWriterFailedFormat, 1, std::chrono::minutes(1));
constexpr std::string_view kPersistFailedFormat = "Quarantine persist failed: {}";
log::RepeatLimiter g_persist_failed_site(log::limiter_registry(), log::Level::Warn, kDefenseTarget,
                                         kPersistFailedFormat, 1, std::chrono::minutes(1));

void ensure_parent_dir(const std::filesystem::path& path) {
  const auto parent = path.parent_path();
  if (parent.empty()) return;
  std::error_code ec;
  std::filesystem::create_directories(parent, ec);
  if (ec) LOG_WARN(kDefenseTarget, "Quarantine persist dir creation failed: {}", IoError::from_error_code(ec).display());
}

}  // namespace

// A caller's place in the waiters' list, in the caller's own frame. It leaves
// the list when answered (the writer takes it out) or when the caller stops
// waiting for any other reason (its destructor), always under the mutex, so
// that the writer never touches a timer that is gone.
class QuarantineWriter::Waiter {
 public:
  Waiter(QuarantineWriter& owner, Generation awaited, asio::steady_timer& wait)
      : writer(owner), generation(awaited), timer(wait) {}
  ~Waiter() { writer.delist(*this); }
  Waiter(const Waiter&) = delete;
  Waiter& operator=(const Waiter&) = delete;

  QuarantineWriter& writer;
  const Generation generation;
  asio::steady_timer& timer;
  Waiter* prev = nullptr;  // guarded by the writer's mutex_, as are the two below
  Waiter* next = nullptr;
  bool linked = false;
};

QuarantineWriter::QuarantineWriter(QuarantineStore& store, std::filesystem::path path, bool damaged_on_disk,
                                   FileWrite write_file, LogClock log_clock)
    : store_(store),
      path_(std::move(path)),
      write_file_(std::move(write_file)),
      log_clock_(std::move(log_clock)),
      out_of_memory_(std::make_shared<const Failure>(Failure{"the write failed: std::bad_alloc", true})),
      unusable_(std::make_shared<const Failure>(Failure{std::string(kUnusableText), false})),
      damaged_on_disk_(damaged_on_disk) {
  thread_ = std::thread([this] { run(); });
}

QuarantineWriter::~QuarantineWriter() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  thread_.join();
}

// ---- callers ----

Task<std::expected<void, CoreError>> QuarantineWriter::durable(Generation generation) {
  bool settled = generation == 0;
  if (!settled) {
    std::lock_guard lock(mutex_);
    settled = generation <= settled_;
  }
  if (settled) co_return outcome_of(generation);
  // Everything the wait needs is made here, where a failure is this caller's
  // alone; the writer answers by cancelling the timer, which allocates nothing.
  asio::steady_timer timer(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
  Waiter waiter(*this, generation, timer);
  auto wait = [this, &waiter](auto handler) {
    waiter.timer.async_wait(std::move(handler));
    enlist(waiter);
  };
  co_await asio::async_initiate<const std::decay_t<decltype(use_tuple)>&, void(std::error_code)>(wait, use_tuple);
  // Cancelled from the caller's side, the waiter may still be listed.
  delist(waiter);
  co_return outcome_of(generation);
}

std::expected<void, CoreError> QuarantineWriter::durable_now(Generation generation) {
  asio::io_context context;
  std::optional<std::expected<void, CoreError>> out;
  asio::co_spawn(context, durable(generation),
                 [&out](std::exception_ptr error, std::expected<void, CoreError> outcome) {
                   if (!error) out = std::move(outcome);
                 });
  context.run();
  if (!out) return std::unexpected(CoreError::defense("the wait for the quarantine file's write failed"));
  return std::move(*out);
}

void QuarantineWriter::enlist(Waiter& waiter) {
  {
    std::lock_guard lock(mutex_);
    if (waiter.generation <= settled_) {
      // Settled between the first look and now: answered at once.
      waiter.timer.cancel();
      return;
    }
    waiter.next = waiters_;
    if (waiters_ != nullptr) waiters_->prev = &waiter;
    waiters_ = &waiter;
    waiter.linked = true;
    wanted_ = std::max(wanted_, waiter.generation);
  }
  wake_.notify_one();
}

void QuarantineWriter::delist(Waiter& waiter) {
  std::lock_guard lock(mutex_);
  if (waiter.linked) unlink(waiter);
}

void QuarantineWriter::unlink(Waiter& waiter) {
  if (waiter.prev != nullptr) waiter.prev->next = waiter.next;
  if (waiter.next != nullptr) waiter.next->prev = waiter.prev;
  if (waiters_ == &waiter) waiters_ = waiter.next;
  waiter.prev = waiter.next = nullptr;
  waiter.linked = false;
}

// Read once the write has ended: a later write that succeeded meanwhile has
// put the change in the file too, and then it is persisted.
std::expected<void, CoreError> QuarantineWriter::outcome_of(Generation generation) const {
  FailurePtr failure;
  {
    std::lock_guard lock(mutex_);
    if (generation <= durable_) return {};
    failure = failure_;
  }
  if (failure == nullptr) return std::unexpected(CoreError::defense("the change has not been written yet"));
  if (!failure->in_effect) return std::unexpected(CoreError::defense(failure->why));
  return std::unexpected(CoreError::defense(
      fmt::format("the change is in effect but was not persisted to {}: {}", path_.string(), failure->why)));
}

// ---- the writer's thread ----

void QuarantineWriter::run() noexcept {
  std::unique_lock lock(mutex_);
  for (;;) {
    wake_.wait(lock, [this] { return stopping_ || wanted_ > settled_; });
    if (wanted_ <= settled_) return;  // stopping, and nobody waits
    lock.unlock();
    WriteOutcome outcome = write_once();
    lock.lock();
    settled_ = std::max(settled_, outcome.attempted);
    durable_ = std::max(durable_, outcome.written);
    if (outcome.written < outcome.attempted) failure_ = std::move(outcome.failure);
    for (Waiter* waiter = waiters_; waiter != nullptr;) {
      Waiter* next = waiter->next;
      if (waiter->generation <= settled_) {
        unlink(*waiter);
        waiter->timer.cancel();
      }
      waiter = next;
    }
  }
}

QuarantineWriter::WriteOutcome QuarantineWriter::write_once() noexcept {
  try {
    return write_newest();
  } catch (const std::exception& e) {
    return write_fault(e.what());
  } catch (...) {
    return write_fault("unknown exception");
  }
}

QuarantineWriter::WriteOutcome QuarantineWriter::write_newest() {
  const auto newest = take_newest();
  if (!newest) return WriteOutcome{kEverything, written_, unusable_};
  if (*newest > attempted_) {
    attempted_ = *newest;
    // Each write holds the whole map, so a success covers every earlier failure.
    if (auto failure = write_file(); failure.empty()) {
      written_ = attempted_;
    } else {
      write_failure_ = std::make_shared<const Failure>(Failure{std::move(failure), true});
    }
  }
  return WriteOutcome{attempted_, written_, written_ < attempted_ ? write_failure_ : nullptr};
}

QuarantineWriter::WriteOutcome QuarantineWriter::write_fault(const char* what) noexcept {
  // The copy may lack changes taken from the store before the fault.
  rebuild_ = true;
  changes_.clear();
  // Every change made so far is answered as not persisted rather than
  // retried at once, which under a lasting shortage would loop; the next
  // change writes the whole map again.
  attempted_ = std::max(attempted_, store_.generation());
  try {
    write_failure_ = std::make_shared<const Failure>(Failure{fmt::format("the write failed: {}", what), true});
  } catch (...) {
    write_failure_ = out_of_memory_;
  }
  try {
    if (log::enabled(log::Level::Error, kDefenseTarget) && g_writer_failed_site.admit(log_clock_())) {
      log::emit(log::Level::Error, kDefenseTarget, fmt::format(kWriterFailedFormat, what));
    }
  } catch (...) {
    // No memory for the line: the callers are answered all the same.
  }
  return WriteOutcome{attempted_, written_, written_ < attempted_ ? write_failure_ : nullptr};
}

std::optional<QuarantineWriter::Generation> QuarantineWriter::take_newest() {
  auto put = [this](StoredPtr stored) {
    const std::string_view key = stored->record.source;
    if (const auto found = on_disk_.find(key); found != on_disk_.end()) {
      // The key views the old record's source: it moves to the new one's.
      auto node = on_disk_.extract(found);
      node.key() = key;
      node.mapped() = std::move(stored);
      on_disk_.insert(std::move(node));
    } else {
      on_disk_.emplace(key, std::move(stored));
    }
  };
  if (rebuild_) {
    QuarantineChanges dropped;  // freed after the store's lock
    const auto newest = store_.take_whole(whole_, dropped);
    if (!newest) return std::nullopt;
    on_disk_.clear();
    on_disk_.reserve(whole_.size());
    for (auto& stored : whole_) put(std::move(stored));
    whole_.clear();
    rebuild_ = false;
    return newest;
  }
  const auto newest = store_.take_changes(changes_);
  if (!newest) return std::nullopt;
  // One by one: a fault part way leaves the rest for write_fault to drop.
  while (!changes_.empty()) {
    auto& change = changes_.front();
    if (change.stored) {
      put(std::move(change.stored));
    } else {
      on_disk_.erase(change.target);
    }
    changes_.pop_front();
  }
  return newest;
}

std::string QuarantineWriter::write_file() {
  if (!first_write_prepared_) {
    ensure_parent_dir(path_);
    if (auto failure = prepare_first_write(); !failure.empty()) return failure;
  }
  // Each record's member was rendered when its change was made: a write
  // costs little more than copying the file's bytes.
  quarantine_members_to_text(file_text_, [this](auto&& append) {
    for (const auto& [target, stored] : on_disk_) append(stored->member);
  });
  auto written = write_file_(path_, file_text_);
  if (!written && written.error().kind() == IoError::Kind::NotFound) {
    // The data directory is made before the first write only (a stat on
    // every change otherwise); one removed since then is made again here.
    ensure_parent_dir(path_);
    written = write_file_(path_, file_text_);
  }
  if (!written) {
    if (log::enabled(log::Level::Warn, kDefenseTarget) && g_persist_failed_site.admit(log_clock_())) {
      log::emit(log::Level::Warn, kDefenseTarget, fmt::format(kPersistFailedFormat, written.error().display()));
    }
    return written.error().display();
  }
  file_writes_.fetch_add(1, std::memory_order_relaxed);
  return {};
}

std::string QuarantineWriter::prepare_first_write() {
  remove_stale_temp_files(path_);
  if (damaged_on_disk_) {
    auto moved = move_aside(path_);
    if (moved) {
      LOG_WARN(kDefenseTarget, "Moved damaged quarantine file {} to {} before replacing it", path_.string(),
               moved->string());
    } else if (moved.error().kind() != IoError::Kind::NotFound) {
      LOG_WARN(kDefenseTarget, "Quarantine persist failed: could not move damaged file {} aside: {}", path_.string(),
               moved.error().display());
      return "could not move the damaged file aside: " + moved.error().display();
    }
    damaged_on_disk_ = false;
  }
  first_write_prepared_ = true;
  return {};
}

}  // namespace corvelin::core

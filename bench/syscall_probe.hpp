#pragma once
// Timestamps of the system calls that split a durable change apart, taken
// without touching the service's code: the executable that includes this
// header defines the calls below itself, so that the service's own calls (and
// asio's, compiled into it) bind to these definitions, which forward to the
// kernel and, while the probe is armed, record when each call started and
// ended, on which thread, with which descriptor and result. Disarmed, a call
// costs one relaxed load more. Include it in one source file of a benchmark
// executable only (it defines functions with external linkage).
//
// Recorded: open, stat, fchmod, write, fsync, close, rename (the durable
// write), epoll_wait and pthread_cond_wait (a thread waking; recorded when
// the probe is armed as the wait ends, so a thread asleep since before arm()
// is seen waking), send, sendmsg, recv, recvmsg (the socket),
// pthread_cond_signal and epoll_ctl (one thread waking another: asio wakes a
// thread asleep in epoll_wait by re-arming its eventfd).
// Calls made inside the C library itself (fopen, a libstdc++ stat) are not.
#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace corvelin::bench::probe {

enum class Call : std::uint8_t {
  Open,
  Stat,
  Fchmod,
  Write,
  Fsync,
  Close,
  Rename,
  EpollWait,
  EpollCtl,
  CondWait,
  CondSignal,
  Recv,
  Send,
};

// No member initialisers: the log below is zero-filled storage, not data.
struct Event {
  std::int64_t enter_ns;  // CLOCK_MONOTONIC, as std::chrono::steady_clock
  std::int64_t exit_ns;
  long result;
  int fd;             // the descriptor, -1 where the call has none
  int thread;         // 1, 2, ... in the order threads first recorded
  std::uint32_t arg;  // open: its flags; write, send: the bytes asked for
  Call call;
};

inline constexpr std::size_t kCapacity = std::size_t{1} << 17;

inline std::atomic<bool> armed{false};
inline std::atomic<std::size_t> next_slot{0};
inline std::atomic<int> threads_seen{0};
inline thread_local int this_thread = 0;
inline Event events[kCapacity];

inline std::int64_t now_ns() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return std::int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
}

// The calling thread's number in the events (given on first use).
inline int thread_number() {
  if (this_thread == 0) this_thread = threads_seen.fetch_add(1, std::memory_order_relaxed) + 1;
  return this_thread;
}

// Starts recording from an empty log, or stops; the log keeps what it holds
// until the next arm().
inline void arm() {
  next_slot.store(0, std::memory_order_relaxed);
  armed.store(true, std::memory_order_release);
}
inline void disarm() { armed.store(false, std::memory_order_release); }

// The events recorded since arm(), in the order their calls ended. Call it
// once the threads that record have gone quiet.
inline std::vector<Event> recorded() {
  const auto n = std::min(next_slot.load(std::memory_order_acquire), kCapacity);
  if (next_slot.load() > kCapacity) std::fprintf(stderr, "syscall probe: log full, later events lost\n");
  return std::vector<Event>(events, events + n);
}

// Runs `call` (the forwarding to the kernel or to the C library) and records
// it while armed; errno is what the call left.
template <class F>
long probed(Call kind, int fd, std::uint32_t arg, F&& call) {
  if (!armed.load(std::memory_order_relaxed)) return call();
  const auto enter = now_ns();
  const long result = call();
  const int saved = errno;
  const auto exit = now_ns();
  const auto slot = next_slot.fetch_add(1, std::memory_order_acq_rel);
  if (slot < kCapacity) events[slot] = Event{enter, exit, result, fd, thread_number(), arg, kind};
  errno = saved;
  return result;
}

// The same for a call that waits: its start is read whether armed or not,
// and it is recorded when armed at its end.
template <class F>
long probed_wait(Call kind, int fd, F&& call) {
  const auto enter = now_ns();
  const long result = call();
  if (!armed.load(std::memory_order_relaxed)) return result;
  const int saved = errno;
  const auto exit = now_ns();
  const auto slot = next_slot.fetch_add(1, std::memory_order_acq_rel);
  if (slot < kCapacity) events[slot] = Event{enter, exit, result, fd, thread_number(), 0, kind};
  errno = saved;
  return result;
}

template <class Fn>
Fn next_symbol(const char* name, const char* version) {
  void* found = ::dlvsym(RTLD_NEXT, name, version);
  if (found == nullptr) found = ::dlsym(RTLD_NEXT, name);
  if (found == nullptr) {
    std::fprintf(stderr, "syscall probe: no %s\n", name);
    std::abort();
  }
  return reinterpret_cast<Fn>(found);
}

using CondWaitFn = int (*)(pthread_cond_t*, pthread_mutex_t*);
using CondSignalFn = int (*)(pthread_cond_t*);
// Resolved at first use; a race of two first uses resolves it twice to the
// same address.
inline std::atomic<CondWaitFn> real_cond_wait{nullptr};
inline std::atomic<CondSignalFn> real_cond_signal{nullptr};
// The condition variable functions' current version on x86-64.
inline constexpr const char* kCondVersion = "GLIBC_2.3.2";

}  // namespace corvelin::bench::probe

extern "C" {

int open(const char* path, int flags, ...) {
  mode_t mode = 0;
  if ((flags & O_CREAT) != 0 || (flags & O_TMPFILE) == O_TMPFILE) {
    va_list args;
    va_start(args, flags);
    mode = static_cast<mode_t>(va_arg(args, unsigned));
    va_end(args);
  }
  return static_cast<int>(
      corvelin::bench::probe::probed(corvelin::bench::probe::Call::Open, -1, static_cast<std::uint32_t>(flags),
                                     [&] { return ::syscall(SYS_openat, AT_FDCWD, path, flags, mode); }));
}

int stat(const char* __restrict path, struct stat* __restrict buf) noexcept {
  return static_cast<int>(corvelin::bench::probe::probed(
      corvelin::bench::probe::Call::Stat, -1, 0, [&] { return ::syscall(SYS_newfstatat, AT_FDCWD, path, buf, 0); }));
}

int fchmod(int fd, mode_t mode) noexcept {
  return static_cast<int>(corvelin::bench::probe::probed(corvelin::bench::probe::Call::Fchmod, fd, 0,
                                                         [&] { return ::syscall(SYS_fchmod, fd, mode); }));
}

ssize_t write(int fd, const void* buf, size_t n) {
  return corvelin::bench::probe::probed(corvelin::bench::probe::Call::Write, fd, static_cast<std::uint32_t>(n),
                                        [&] { return ::syscall(SYS_write, fd, buf, n); });
}

int fsync(int fd) {
  return static_cast<int>(corvelin::bench::probe::probed(corvelin::bench::probe::Call::Fsync, fd, 0,
                                                         [&] { return ::syscall(SYS_fsync, fd); }));
}

int close(int fd) {
  return static_cast<int>(corvelin::bench::probe::probed(corvelin::bench::probe::Call::Close, fd, 0,
                                                         [&] { return ::syscall(SYS_close, fd); }));
}

int rename(const char* from, const char* to) noexcept {
  return static_cast<int>(corvelin::bench::probe::probed(corvelin::bench::probe::Call::Rename, -1, 0, [&] {
    return ::syscall(SYS_renameat2, AT_FDCWD, from, AT_FDCWD, to, 0);
  }));
}

int epoll_wait(int epfd, struct epoll_event* out, int max, int timeout) {
  return static_cast<int>(corvelin::bench::probe::probed_wait(corvelin::bench::probe::Call::EpollWait, epfd, [&] {
    return ::syscall(SYS_epoll_pwait, epfd, out, max, timeout, nullptr, _NSIG / 8);
  }));
}

int epoll_ctl(int epfd, int op, int fd, struct epoll_event* event) noexcept {
  return static_cast<int>(
      corvelin::bench::probe::probed(corvelin::bench::probe::Call::EpollCtl, fd, static_cast<std::uint32_t>(op),
                                     [&] { return ::syscall(SYS_epoll_ctl, epfd, op, fd, event); }));
}

ssize_t recv(int fd, void* buf, size_t n, int flags) {
  return corvelin::bench::probe::probed(corvelin::bench::probe::Call::Recv, fd, 0,
                                        [&] { return ::syscall(SYS_recvfrom, fd, buf, n, flags, nullptr, nullptr); });
}

ssize_t recvmsg(int fd, struct msghdr* message, int flags) {
  return corvelin::bench::probe::probed(corvelin::bench::probe::Call::Recv, fd, 0,
                                        [&] { return ::syscall(SYS_recvmsg, fd, message, flags); });
}

ssize_t send(int fd, const void* buf, size_t n, int flags) {
  return corvelin::bench::probe::probed(corvelin::bench::probe::Call::Send, fd, static_cast<std::uint32_t>(n),
                                        [&] { return ::syscall(SYS_sendto, fd, buf, n, flags, nullptr, 0); });
}

ssize_t sendmsg(int fd, const struct msghdr* message, int flags) {
  return corvelin::bench::probe::probed(corvelin::bench::probe::Call::Send, fd, 0,
                                        [&] { return ::syscall(SYS_sendmsg, fd, message, flags); });
}

int pthread_cond_wait(pthread_cond_t* __restrict cond, pthread_mutex_t* __restrict mutex) {
  namespace p = corvelin::bench::probe;
  auto real = p::real_cond_wait.load(std::memory_order_acquire);
  if (real == nullptr) {
    real = p::next_symbol<p::CondWaitFn>("pthread_cond_wait", p::kCondVersion);
    p::real_cond_wait.store(real, std::memory_order_release);
  }
  return static_cast<int>(p::probed_wait(p::Call::CondWait, -1, [&] { return real(cond, mutex); }));
}

int pthread_cond_signal(pthread_cond_t* cond) noexcept {
  namespace p = corvelin::bench::probe;
  auto real = p::real_cond_signal.load(std::memory_order_acquire);
  if (real == nullptr) {
    real = p::next_symbol<p::CondSignalFn>("pthread_cond_signal", p::kCondVersion);
    p::real_cond_signal.store(real, std::memory_order_release);
  }
  return static_cast<int>(p::probed(p::Call::CondSignal, -1, 0, [&] { return real(cond); }));
}

}  // extern "C"

#include "support/failing_allocator.hpp"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <cstdlib>
#include <exception>
#include <new>

// Every plain and nothrow form is replaced, so that whatever allocates with
// malloc here is freed with free here, under the sanitizers too (whose own
// forms would report a mismatch). The aligned forms are left to the runtime:
// its aligned new and delete pair with each other.

namespace corvelin::testing {
namespace {

thread_local std::size_t t_allocations_to_failure = 0;  // 0: unarmed; 1: the next allocation fails
thread_local bool t_persistent = false;  // the failure, once it strikes, stays
thread_local bool t_out_of_memory = false;  // a persistent failure struck: every allocation fails
std::atomic<std::uint64_t> g_allocation_failures_struck{0};

void* failing_allocate(std::size_t size) {
  if (t_out_of_memory) throw std::bad_alloc();
  if (t_allocations_to_failure != 0 && --t_allocations_to_failure == 0) {
    g_allocation_failures_struck.fetch_add(1, std::memory_order_relaxed);
    t_out_of_memory = t_persistent;
    throw std::bad_alloc();
  }
  for (;;) {
    if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
    std::new_handler handler = std::get_new_handler();
    if (handler == nullptr) throw std::bad_alloc();
    handler();
  }
}

void* failing_allocate_nothrow(std::size_t size) noexcept {
  try {
    return failing_allocate(size);
  } catch (...) {
    return nullptr;
  }
}

// The attempt noted for the terminate handler: its name in a fixed buffer,
// written by the test's thread before the attempt starts and read by
// whichever thread ends the process.
std::array<char, 200> g_attempt_name{};
std::atomic<std::size_t> g_attempt_name_size{0};
std::atomic<std::size_t> g_attempt_n{0};  // 0: no attempt under way
std::atomic<AllocationFailure> g_attempt_mode{AllocationFailure::Transient};

// Appends `text` to `out` at `at`, as far as it fits.
void put_text(std::array<char, 512>& out, std::size_t& at, std::string_view text) {
  const std::size_t n = std::min(text.size(), out.size() - at);
  std::copy_n(text.data(), n, out.data() + at);
  at += n;
}

[[noreturn]] void report_and_abort() noexcept {
  // Whatever the failure left armed on this thread would refuse what the
  // runtime's own abort path may still ask for.
  t_out_of_memory = false;
  t_allocations_to_failure = 0;
  std::array<char, 512> line{};
  std::size_t at = 0;
  const std::size_t n = g_attempt_n.load();
  if (n == 0) {
    put_text(line, at, "std::terminate outside any allocation-failure attempt\n");
  } else {
    put_text(line, at, "std::terminate in case ");
    put_text(line, at, std::string_view(g_attempt_name.data(), g_attempt_name_size.load()));
    put_text(line, at, " at allocation ");
    std::array<char, 24> digits{};
    const auto written = std::to_chars(digits.data(), digits.data() + digits.size(), n);
    put_text(line, at, std::string_view(digits.data(), static_cast<std::size_t>(written.ptr - digits.data())));
    put_text(line, at, ", ");
    put_text(line, at, allocation_failure_name(g_attempt_mode.load()));
    put_text(line, at, " failure\n");
  }
  [[maybe_unused]] const auto ignored = ::write(STDERR_FILENO, line.data(), at);
  std::abort();
}

}  // namespace

std::string_view allocation_failure_name(AllocationFailure mode) {
  return mode == AllocationFailure::Persistent ? "persistent" : "transient";
}

void fail_allocation_at(std::size_t nth, AllocationFailure mode) {
  t_allocations_to_failure = nth;
  t_persistent = mode == AllocationFailure::Persistent;
  t_out_of_memory = false;
}
bool allocation_failure_armed() { return t_allocations_to_failure != 0; }
std::uint64_t allocation_failures_struck() { return g_allocation_failures_struck.load(std::memory_order_relaxed); }

void note_failing_attempt(std::string_view case_name, std::size_t n, AllocationFailure mode) noexcept {
  const std::size_t size = std::min(case_name.size(), g_attempt_name.size());
  std::copy_n(case_name.data(), size, g_attempt_name.data());
  g_attempt_name_size.store(size);
  g_attempt_mode.store(mode);
  g_attempt_n.store(n);
}
void clear_failing_attempt() noexcept { g_attempt_n.store(0); }
void report_failing_attempt_at_terminate() { std::set_terminate(report_and_abort); }

}  // namespace corvelin::testing

void* operator new(std::size_t size) { return corvelin::testing::failing_allocate(size); }
void* operator new[](std::size_t size) { return corvelin::testing::failing_allocate(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  return corvelin::testing::failing_allocate_nothrow(size);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  return corvelin::testing::failing_allocate_nothrow(size);
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }

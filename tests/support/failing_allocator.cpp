#include "support/failing_allocator.hpp"

#include <atomic>
#include <cstdlib>
#include <new>

// Every plain and nothrow form is replaced, so that whatever allocates with
// malloc here is freed with free here, under the sanitizers too (whose own
// forms would report a mismatch). The aligned forms are left to the runtime:
// its aligned new and delete pair with each other.

namespace corvelin::testing {
namespace {

thread_local std::size_t t_allocations_to_failure = 0;  // 0: unarmed; 1: the next allocation fails
std::atomic<std::uint64_t> g_allocation_failures_struck{0};

void* failing_allocate(std::size_t size) {
  if (t_allocations_to_failure != 0 && --t_allocations_to_failure == 0) {
    g_allocation_failures_struck.fetch_add(1, std::memory_order_relaxed);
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

}  // namespace

void fail_allocation_at(std::size_t nth) { t_allocations_to_failure = nth; }
bool allocation_failure_armed() { return t_allocations_to_failure != 0; }
std::uint64_t allocation_failures_struck() { return g_allocation_failures_struck.load(std::memory_order_relaxed); }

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

#include "common/allocator_settings.hpp"

#include <malloc.h>

namespace corvelin {

namespace {

// A block this large (a parsed array's items, a frame's or a line's room)
// gets a mapping of its own, unmapped as soon as it is freed. Fixed, rather
// than the allocator's own threshold, which rises to the largest block freed
// so far (32 MiB at most) and from then on keeps blocks up to that size in
// the pools.
constexpr int kOwnMappingBytes = 128 * 1024;
// Free space past this at the top of a pool goes back to the system with
// the free() that makes it: the many small values of a large message, freed
// together, go back in steps of about this size.
constexpr int kKeptTopBytes = 1024 * 1024;

}  // namespace

void settle_allocator() {
  mallopt(M_MMAP_THRESHOLD, kOwnMappingBytes);
  mallopt(M_TRIM_THRESHOLD, kKeptTopBytes);
}

}  // namespace corvelin

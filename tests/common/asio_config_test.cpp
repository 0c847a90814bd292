// Deliberately the first include: asio must be configured alike in every
// file, whatever the file includes before the project's asio header.
#include "common/asio.hpp"

#include <gtest/gtest.h>

namespace corvelin {
namespace {

TEST(AsioHeader, ConfiguresAlignedFrameAllocationWhenIncludedFirst) {
#if defined(ASIO_HAS_STD_ALIGNED_ALLOC)
  SUCCEED();
#else
  FAIL() << "asio was configured without aligned allocation: coroutine frames from this file would be freed "
            "differently from frames allocated in other files";
#endif
}

}  // namespace
}  // namespace corvelin

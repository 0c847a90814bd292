/*
 * Exercises UniqueFd's ownership of a descriptor on real pipe ends, using fcntl(F_GETFD) to check
 * whether each descriptor is still open. The tests cover move construction, move assignment,
 * release, reset and an explicit close that reports its result.
 */
#include "common/unique_fd.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include <gtest/gtest.h>

namespace corvelin {
namespace {

// fcntl fails with -1 on a descriptor that is not open, so this is true only for a live one.
bool is_open(int fd) { return ::fcntl(fd, F_GETFD) != -1; }

TEST(UniqueFdTest, ClosesWhatItOwnsExactlyOnce) {
  int ends[2];
  ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  {
    UniqueFd first(ends[0]);
    UniqueFd second(ends[1]);
    UniqueFd moved(std::move(first));  // the moved-from owner closes nothing
    EXPECT_FALSE(first.valid());
    EXPECT_EQ(moved.get(), ends[0]);
    // Assignment closes ends[0], the descriptor moved in from first, before taking over ends[1].
    // The scope's end then closes ends[1] once, through moved.
    moved = std::move(second);  // the descriptor held before is closed
    EXPECT_FALSE(is_open(ends[0]));
    EXPECT_EQ(moved.get(), ends[1]);
    EXPECT_TRUE(is_open(ends[1]));
  }
  EXPECT_FALSE(is_open(ends[1]));

  ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  {
    // release hands the descriptor back without closing it, so ends[0] outlives the scope and is
    // closed by hand below.
    UniqueFd released(ends[0]);
    EXPECT_EQ(released.release(), ends[0]);
    UniqueFd reset(ends[1]);
    reset.reset();
    EXPECT_FALSE(is_open(ends[1]));
  }
  EXPECT_TRUE(is_open(ends[0]));
  ::close(ends[0]);
}

TEST(UniqueFdTest, CloseReportsItsResult) {
  int ends[2];
  ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  ::close(ends[1]);
  UniqueFd fd(ends[0]);
  // close returns true when the descriptor was closed. A second call, with nothing held, returns
  // false and sets errno to EBADF.
  EXPECT_TRUE(fd.close());
  EXPECT_FALSE(is_open(ends[0]));
  errno = 0;
  EXPECT_FALSE(fd.close());  // nothing held
  EXPECT_EQ(errno, EBADF);
}

}  // namespace
}  // namespace corvelin

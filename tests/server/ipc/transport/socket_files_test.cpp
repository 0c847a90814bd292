// Which file a socket path names, and removing a file only while it is still
// the one this process created.
#include "server/ipc/transport/socket_files.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "server/ipc/capability_link.hpp"
#include "support/temp_dir.hpp"

namespace corvelin {
namespace {

using namespace std::chrono_literals;
using corvelin::testing::TempDir;
using corvelin::testing::write_file;

TEST(SocketFiles, RemovesOnlyTheFileItCreated) {
  TempDir dir;
  const std::string kept = (dir.path() / "kept").string();
  const std::string replaced = (dir.path() / "replaced").string();
  const std::string link = (dir.path() / "link").string();
  write_file(kept, "a");
  write_file(replaced, "b");
  ASSERT_EQ(::symlink("nowhere", link.c_str()), 0);

  auto kept_file = ipc::own_file(kept);
  auto replaced_file = ipc::own_file(replaced);
  auto link_file = ipc::own_file(link);  // a dangling link is still a file of its own
  ASSERT_TRUE(kept_file && replaced_file && link_file);
  EXPECT_EQ(ipc::own_file((dir.path() / "absent").string()), std::nullopt);

  // Another instance takes both paths over; the replaced file is still open
  // elsewhere, so its inode number cannot be handed out again.
  const int hold = ::open(replaced.c_str(), O_RDONLY);
  ASSERT_GE(hold, 0);
  ASSERT_EQ(::unlink(replaced.c_str()), 0);
  write_file(replaced, "other instance");
  ASSERT_EQ(::unlink(link.c_str()), 0);
  ASSERT_EQ(::symlink("nowhere", link.c_str()), 0);
  const auto new_link = ipc::identity_of(link);

  EXPECT_TRUE(ipc::remove_if_still_ours(*kept_file));
  EXPECT_FALSE(ipc::remove_if_still_ours(*replaced_file));
  EXPECT_FALSE(std::filesystem::exists(kept));
  EXPECT_EQ(corvelin::testing::read_file(replaced), "other instance");
  if (new_link != link_file->identity) {
    EXPECT_FALSE(ipc::remove_if_still_ours(*link_file));
    EXPECT_TRUE(std::filesystem::is_symlink(link));
  }
  ::close(hold);

  // A path with a NUL byte never names a shorter path's file.
  auto kept_again = ipc::own_file(replaced);
  ASSERT_TRUE(kept_again);
  kept_again->path = replaced + std::string(1, '\0') + "x";
  EXPECT_FALSE(ipc::remove_if_still_ours(*kept_again));
  EXPECT_TRUE(std::filesystem::exists(replaced));
}

// Another instance's file at our path that got the inode number ours had:
// a socket bound anew, or the link made anew, after ours was unlinked. Not
// ours, so not removed.
TEST(SocketFiles, AFileThatReusesTheInodeNumberOfOursIsNotOurs) {
  TempDir dir;
  const std::string socket = (dir.path() / "c.sock").string();
  auto bind_socket = [&] {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, socket.data(), socket.size());
    const bool bound = ::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);  // the socket file stays
    return bound;
  };
  auto make_link = [&] { return ipc::make_capability_link(socket).has_value(); };
  const struct {
    std::string name;
    std::string path;
    std::function<bool()> create;
  } cases[] = {
      {"socket", socket, bind_socket},
      {"link", ipc::capability_link_path(socket), make_link},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(c.create());
    const auto ours = ipc::own_file(c.path);
    ASSERT_TRUE(ours);
    // Later than ours, by more than the file system clock's coarsest tick.
    std::this_thread::sleep_for(30ms);
    bool reused = false;
    for (int attempt = 0; attempt < 20 && !reused; ++attempt) {
      ASSERT_EQ(::unlink(c.path.c_str()), 0);
      ASSERT_TRUE(c.create());
      const auto theirs = ipc::identity_of(c.path);
      ASSERT_TRUE(theirs);
      reused = theirs->device == ours->identity.device && theirs->inode == ours->identity.inode;
    }
    if (!reused) continue;  // a file system that hands out no freed inode number again
    EXPECT_FALSE(ipc::remove_if_still_ours(*ours));
    EXPECT_TRUE(ipc::identity_of(c.path).has_value());
  }
  // The same file with another change time is another file as well.
  const auto link = ipc::own_file(ipc::capability_link_path(socket));
  ASSERT_TRUE(link);
  ipc::OwnedFile other = *link;
  other.identity.changed.tv_nsec ^= 1;
  EXPECT_FALSE(ipc::remove_if_still_ours(other));
  EXPECT_TRUE(ipc::remove_if_still_ours(*link));
}

}  // namespace
}  // namespace corvelin

// The capability link beside the JSON-RPC socket: where it goes, what it
// points at, and that it replaces only a link.
#include "server/ipc/capability_link.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace corvelin {
namespace {

using corvelin::testing::LogCapture;
using corvelin::testing::TempDir;
using corvelin::testing::write_file;

// The link is security.sock in the socket's parent, pointing at the socket's bare file name. A
// trailing slash or final dot is dropped, and repeated slashes and ./ collapse. Where no file name
// exists the target falls back to corvelin.sock. An empty parent puts the link in the working
// directory, and so does having no parent, as for the root.
TEST(SocketPaths, ParentFileNameAndLink) {
  struct Case {
    std::string path;
    std::optional<std::string> parent;
    std::optional<std::string> file_name;
    std::string link_path;
    std::string link_target;
  };
  const Case cases[] = {
      {"/tmp/x/corvelin.sock", "/tmp/x", "corvelin.sock", "/tmp/x/security.sock", "corvelin.sock"},
      {"corvelin.sock", "", "corvelin.sock", "security.sock", "corvelin.sock"},
      {"./c.sock", ".", "c.sock", "./security.sock", "c.sock"},
      {"/c.sock", "/", "c.sock", "/security.sock", "c.sock"},
      {"/tmp/x/sock/", "/tmp/x", "sock", "/tmp/x/security.sock", "sock"},
      {"/tmp/x/.", "/tmp", "x", "/tmp/security.sock", "x"},
      {"a//b.sock", "a", "b.sock", "a/security.sock", "b.sock"},
      {"a/./b.sock", "a", "b.sock", "a/security.sock", "b.sock"},
      {"a/..", "a", std::nullopt, "a/security.sock", "corvelin.sock"},
      {".", "", std::nullopt, "security.sock", "corvelin.sock"},
      {"", std::nullopt, std::nullopt, "security.sock", "corvelin.sock"},
      {"/", std::nullopt, std::nullopt, "security.sock", "corvelin.sock"},
      {"//", std::nullopt, std::nullopt, "security.sock", "corvelin.sock"},
      {"/d/\xffx.sock", "/d", "\xffx.sock", "/d/security.sock", "\xef\xbf\xbdx.sock"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const auto parent = ipc::socket_path_parent(c.path);
    // Both parts are copied into optional strings so that a missing part and an empty one compare
    // differently.
    EXPECT_EQ(parent ? std::optional<std::string>(*parent) : std::nullopt, c.parent);
    const auto name = ipc::socket_path_file_name(c.path);
    EXPECT_EQ(name ? std::optional<std::string>(*name) : std::nullopt, c.file_name);
    EXPECT_EQ(ipc::capability_link_path(c.path), c.link_path);
    // In the last row the file name keeps the invalid byte, but the target carries a replacement
    // sequence in its place.
    EXPECT_EQ(ipc::capability_link_target(c.path), c.link_target);
  }
}

TEST(SocketFiles, CapabilityLinkReplacesOnlyALink) {
  LogCapture logs("corvelin::ipc=info");
  TempDir dir;
  const auto socket = (dir.path() / "corvelin.sock").string();
  const auto link = dir.path() / "security.sock";
  // An earlier run's link, pointing elsewhere, is replaced.
  std::filesystem::create_symlink("old.sock", link);

  // A link already at the path is replaced whatever it pointed at, and the result reports the
  // link's path.
  const auto made = ipc::create_capability_link(socket);
  ASSERT_TRUE(made);
  EXPECT_TRUE(std::filesystem::is_symlink(link));
  EXPECT_EQ(std::filesystem::read_symlink(link), "corvelin.sock");
  EXPECT_EQ(made->path, link.string());

  // Anything else at the link path stays as it is.
  std::filesystem::remove(link);
  // A regular file or a directory at the link path makes creation fail and is left untouched.
  write_file(link, "notes");
  EXPECT_FALSE(ipc::create_capability_link(socket));
  EXPECT_EQ(corvelin::testing::read_file(link), "notes");
  std::filesystem::remove(link);
  std::filesystem::create_directory(link);
  EXPECT_FALSE(ipc::create_capability_link(socket));
  EXPECT_TRUE(std::filesystem::is_empty(link));

  // A NUL byte in the socket path is refused with its own warning.
  EXPECT_FALSE(ipc::create_capability_link(socket + std::string(1, '\0')));
  // Only the first, successful call logs at INFO; each refusal logs one WARN, in call order.
  EXPECT_EQ(logs.messages("INFO", "corvelin::ipc"),
            std::vector<std::string>{"Capability symlink: security.sock -> corvelin.sock"});
  const auto refused = "Failed to create capability symlink: " + link.string() +
                       " exists and is not a symbolic link; it was left in place";
  EXPECT_EQ(logs.messages("WARN", "corvelin::ipc"),
            (std::vector<std::string>{refused, refused,
                                      "Failed to create capability symlink: file name contained an unexpected NUL byte"}));
}

}  // namespace
}  // namespace corvelin

#include "integrations/socket_dir.hpp"

#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <gtest/gtest.h>

#include "support/scoped_env.hpp"

namespace corvelin::integrations {
namespace {
using corvelin::testing::ScopedEnv;

std::string uid_dir() { return "/run/user/" + std::to_string(::getuid()) + "/tessaline"; }

TEST(ResolveSocketDirTest, Precedence) {
  ScopedEnv socket_dir("TESSALINE_SOCKET_DIR");
  ScopedEnv runtime_dir("XDG_RUNTIME_DIR");
  struct Case {
    const char* socket_dir;
    const char* runtime_dir;
    std::string want;
  };
  const Case cases[] = {
      {"/s", "/run/user/5", "/s"},
      {"/s/", nullptr, "/s/"},
      {"", "/run/user/5", ""},
      {"rel/../x", nullptr, "rel/../x"},
      {"\xff", "/run/user/5", "/run/user/5/tessaline"},
      {nullptr, "/run/user/5", "/run/user/5/tessaline"},
      {nullptr, "/run/user/5/", "/run/user/5//tessaline"},
      {nullptr, "", "/tessaline"},
      {nullptr, "\xff", uid_dir()},
      {nullptr, nullptr, uid_dir()},
  };
  for (const auto& c : cases) {
    socket_dir.set(c.socket_dir);
    runtime_dir.set(c.runtime_dir);
    EXPECT_EQ(resolve_socket_dir(), c.want)
        << (c.socket_dir ? c.socket_dir : "<unset>") << " / "
        << (c.runtime_dir ? c.runtime_dir : "<unset>");
  }
}

TEST(UidFromStatusTest, TakesTheRealIdOfTheFirstUidLine) {
  const std::pair<std::string_view, std::optional<std::uint32_t>> cases[] = {
      {"Name:\tx\nUid:\t1001\t1001\t1001\t1001\nGid:\t5\t5\t5\t5\n", 1001},
      {"Uid:\t1001\t1001\t1001\t1001", 1001},
      {"Name:\tx\r\nUid:\t42\t43\t44\t45\r\n", 42},
      {"Uid:  7", 7},
      {"Uid:\t+7\t0", 7},
      {"Uid:\u30009\t1", 9},
      {"Uid:\t4294967295", 4294967295u},
      {"Uid:\t4294967296", std::nullopt},
      {"Uid:\t-1", std::nullopt},
      {"Uid:\tx\nUid:\t5", std::nullopt},
      {"Uid:", std::nullopt},
      {"Uid:   \t", std::nullopt},
      {"Name:\tx\nGid:\t5\n", std::nullopt},
      {" Uid:\t5", std::nullopt},
      {"XUid:\t5\nUid:\t6", 6},
      {"", std::nullopt},
  };
  for (const auto& [text, want] : cases) {
    EXPECT_EQ(uid_from_status(text), want) << '"' << text << '"';
  }
}

TEST(CurrentUidTest, MatchesTheProcessUser) {
  EXPECT_EQ(current_uid(), ::getuid());
}

TEST(CurrentUidTest, IdCommandFallback) {
  ScopedEnv path("PATH");
  path.set("/usr/bin:/bin");
  EXPECT_EQ(uid_from_id_command(), ::getuid());

  // Not found through the search path: no answer, so the caller falls back.
  path.set("/nonexistent-corvelin-dir");
  EXPECT_EQ(uid_from_id_command(), std::nullopt);
}

}  // namespace
}  // namespace corvelin::integrations

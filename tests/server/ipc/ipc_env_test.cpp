/*
 * Tests IpcEnvConfig::from_env and the socket paths derived from it. from_env reads FAMILY_ID,
 * TESSALINE_INSECURE and TESSALINE_SOCKET_DIR and returns either a config or a TransportError.
 * default_socket_path takes that result and gives a path in the socket dir, or nullopt on error.
 * binary_rpc_socket_path maps a JSON-RPC socket path to a sibling path for the binary protocol.
 */
#include "server/ipc/ipc_env.hpp"

#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <gtest/gtest.h>

#include "support/scoped_env.hpp"

namespace corvelin::ipc {
namespace {
using corvelin::testing::ScopedEnv;

class IpcEnvTest : public ::testing::Test {
 protected:
  // Every case uses "/s" as the socket dir unless a test overrides it.
  IpcEnvTest() { dir_.set("/s"); }

  // Sets FAMILY_ID and TESSALINE_INSECURE; nullptr unsets.
  void set(const char* family, const char* insecure) {
    family ? family_.set(family) : family_.unset();
    insecure ? insecure_.set(insecure) : insecure_.unset();
  }

  ScopedEnv family_{"FAMILY_ID"};
  ScopedEnv insecure_{"TESSALINE_INSECURE"};
  ScopedEnv dir_{"TESSALINE_SOCKET_DIR"};
};

TEST_F(IpcEnvTest, GuardAndDefaultSocketPath) {
  struct Case {
    const char* family;
    const char* insecure;
    std::optional<std::string> family_id;
    bool insecure_on;
    std::string path;
  };
  // A family of exactly "default", an empty one or invalid UTF-8 counts as no family and gives
  // corvelin.sock. Any other family, including "Default" and padded values, goes verbatim into
  // corvelin-<family>.sock. Insecure is on only for exactly "1"; "true", " 1", "01" and "" leave
  // it off.
  const Case cases[] = {
      {nullptr, nullptr, std::nullopt, false, "/s/corvelin.sock"},
      {nullptr, "1", std::nullopt, true, "/s/corvelin.sock"},
      {"default", "1", std::nullopt, true, "/s/corvelin.sock"},
      {"", "1", std::nullopt, true, "/s/corvelin.sock"},
      {"\xff", "1", std::nullopt, true, "/s/corvelin.sock"},
      {"Default", nullptr, "Default", false, "/s/corvelin-Default.sock"},
      {"alpha", "true", "alpha", false, "/s/corvelin-alpha.sock"},
      {"alpha", " 1", "alpha", false, "/s/corvelin-alpha.sock"},
      {"alpha", "01", "alpha", false, "/s/corvelin-alpha.sock"},
      {"alpha", "", "alpha", false, "/s/corvelin-alpha.sock"},
      {" alpha ", nullptr, " alpha ", false, "/s/corvelin- alpha .sock"},
  };
  for (const auto& c : cases) {
    set(c.family, c.insecure);
    const auto env = IpcEnvConfig::from_env();
    ASSERT_TRUE(env.has_value()) << (c.family ? c.family : "<unset>");
    EXPECT_EQ(env->socket_dir, "/s");
    EXPECT_EQ(env->family_id, c.family_id);
    EXPECT_EQ(env->insecure, c.insecure_on);
    EXPECT_EQ(default_socket_path(env), c.path);
  }
}

TEST_F(IpcEnvTest, FamilyWithInsecureSwitchIsRefused) {
  // A family that counts as set, even a single space, together with insecure "1" is a config
  // error, and the path is then nullopt rather than a fallback.
  for (const char* family : {"alpha", "Default", " "}) {
    set(family, "1");
    const auto env = IpcEnvConfig::from_env();
    ASSERT_FALSE(env.has_value()) << family;
    EXPECT_EQ(env.error().kind(), TransportError::Kind::Config);
    EXPECT_EQ(env.error().display(),
              "config: FAMILY_ID and TESSALINE_INSECURE=1 cannot both be set");
    EXPECT_EQ(default_socket_path(env), std::nullopt);
  }
}

TEST_F(IpcEnvTest, EmptySocketDirGivesRootedPaths) {
  // An empty dir is joined as it is, so the path starts at the root.
  dir_.set("");
  set("alpha", nullptr);
  EXPECT_EQ(default_socket_path(IpcEnvConfig::from_env()), "/corvelin-alpha.sock");
}

TEST(BinaryRpcSocketPathTest, DerivedBesideTheJsonRpcSocket) {
  // The final name keeps its stem and gets .binrpc.sock in place of its last extension. So
  // a.b.sock becomes a.b.binrpc.sock and ..x becomes ..binrpc.sock, while .hidden counts as having
  // none. Trailing slashes and a trailing "." segment are dropped. An empty path, "/", ".", "..",
  // or a final name that is not UTF-8 falls back to corvelin.binrpc.sock, keeping the parent
  // directory where there is one.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"/run/user/5/tessaline/corvelin.sock", "/run/user/5/tessaline/corvelin.binrpc.sock"},
      {"/s/corvelin-alpha.sock", "/s/corvelin-alpha.binrpc.sock"},
      {"/s/a.b.sock", "/s/a.b.binrpc.sock"},
      {"/s/noext", "/s/noext.binrpc.sock"},
      {"/s/.hidden", "/s/.hidden.binrpc.sock"},
      {"/s/..x", "/s/..binrpc.sock"},
      {"/s/a.", "/s/a.binrpc.sock"},
      {"/s/dir/", "/s/dir.binrpc.sock"},
      {"/s//dir//", "/s/dir.binrpc.sock"},
      {"/s/./x.sock", "/s/x.binrpc.sock"},
      {"/s/x.sock/.", "/s/x.binrpc.sock"},
      {"/a/./b/x.sock", "/a/./b/x.binrpc.sock"},
      {"//x.sock", "/x.binrpc.sock"},
      {"/x.sock", "/x.binrpc.sock"},
      {"corvelin.sock", "corvelin.binrpc.sock"},
      {"./corvelin.sock", "./corvelin.binrpc.sock"},
      {"rel/dir/c.sock", "rel/dir/c.binrpc.sock"},
      {"../c.sock", "../c.binrpc.sock"},
      {"/", "corvelin.binrpc.sock"},
      {"", "corvelin.binrpc.sock"},
      {".", "corvelin.binrpc.sock"},
      {"..", "corvelin.binrpc.sock"},
      {"/s/..", "/s/corvelin.binrpc.sock"},
      {"/s/\xff.sock", "/s/corvelin.binrpc.sock"},
      {"/\xff/c.sock", "/\xff/c.binrpc.sock"},
  };
  for (const auto& [json_path, binary_path] : cases) {
    EXPECT_EQ(binary_rpc_socket_path(json_path), binary_path) << '"' << json_path << '"';
  }
}

}  // namespace
}  // namespace corvelin::ipc

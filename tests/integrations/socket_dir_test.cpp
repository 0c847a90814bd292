/*
 * Checks resolve_socket_dir, which chooses the directory for sockets. TESSALINE_SOCKET_DIR is
 * taken first, then XDG_RUNTIME_DIR with /tessaline appended, and last /run/user/<uid>/tessaline.
 * A table test sets both variables for each case through ScopedEnv. A forked child hides /proc and
 * puts a fake id program on its PATH, to show that the uid comes from the process itself.
 */
#include "integrations/socket_dir.hpp"

#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace corvelin::integrations {
namespace {
using corvelin::testing::ScopedEnv;
using corvelin::testing::TempDir;
using corvelin::testing::write_file;

// The final fallback, built from the test process's own uid.
std::string uid_dir() { return "/run/user/" + std::to_string(::getuid()) + "/tessaline"; }

TEST(ResolveSocketDirTest, Precedence) {
  ScopedEnv socket_dir("TESSALINE_SOCKET_DIR");
  ScopedEnv runtime_dir("XDG_RUNTIME_DIR");
  struct Case {
    const char* socket_dir;
    const char* runtime_dir;
    std::string want;
  };
  // A set socket directory is used exactly as given, even when empty or holding "..". The runtime
  // directory is joined by plain string append, so a trailing slash doubles and an empty value
  // gives /tessaline. A value that is not valid UTF-8 counts as unset.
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

// A forked child that sees no /proc and finds a fake `id` first on its PATH:
// the directory still names its real user, and nothing was run for it.
TEST(ResolveSocketDirTest, TheUserIdIsTheProcesssOwnWithoutProcOrAProgram) {
  TempDir dir;
  const std::filesystem::path fake_id = dir.path() / "id";
  const std::filesystem::path ran = dir.path() / "ran";
  // If this script ever runs it leaves the ran file behind and prints a fake uid, and either would
  // show up in the checks below.
  write_file(fake_id, "#!/bin/sh\ntouch '" + ran.string() + "'\necho 4242\n");
  std::filesystem::permissions(fake_id, std::filesystem::perms::owner_all);
  // The child writes its result into ends[1], and the parent reads it from ends[0].
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);

  // The child exits with this code when it cannot hide /proc, and the parent turns that into a
  // skip instead of a failure.
  constexpr int kCannotHideProc = 77;
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(ends[0]);
    // A mount namespace of its own, private, so that hiding /proc stays in
    // it; an unprivileged user gets one inside a user namespace.
    if (::unshare(CLONE_NEWNS) != 0 && ::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) ::_exit(kCannotHideProc);
    // Making every mount private keeps the tmpfs below inside the child's namespace instead of
    // spreading to the host.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) ::_exit(kCannotHideProc);
    // A tmpfs mounted over /proc hides the real one from the call.
    if (::mount("none", "/proc", "tmpfs", 0, nullptr) != 0) ::_exit(kCannotHideProc);
    ::unsetenv("TESSALINE_SOCKET_DIR");
    ::unsetenv("XDG_RUNTIME_DIR");
    ::setenv("PATH", dir.path().c_str(), 1);
    // The child sends its own getuid, which can differ from the parent's inside a user namespace,
    // so the expected path is built from the uid the child saw.
    const std::string out = std::to_string(::getuid()) + " " + resolve_socket_dir();
    const bool written = ::write(ends[1], out.data(), out.size()) == static_cast<ssize_t>(out.size());
    ::_exit(written ? 0 : 1);
  }
  ::close(ends[1]);
  std::string out;
  char buf[256];
  // Reads until the child closes its end of the pipe at exit.
  for (ssize_t n; (n = ::read(ends[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  ::close(ends[0]);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == kCannotHideProc) GTEST_SKIP() << "no mount namespace to hide /proc in";
  ASSERT_EQ(WEXITSTATUS(status), 0);
  const std::string uid = out.substr(0, out.find(' '));
  // The uid in the path must be the child's uid, and the missing ran file shows that the fake id
  // program never ran.
  EXPECT_EQ(out, uid + " /run/user/" + uid + "/tessaline");
  EXPECT_FALSE(std::filesystem::exists(ran));
}

}  // namespace
}  // namespace corvelin::integrations

/*
 * Checks the text forms of the core error types: the lifecycle state names, and, for each kind of
 * CoreError and ServiceError, both the user-facing display() string and the debug() string, which
 * quotes and escapes its payload. Each test builds a table of cases and walks it with EXPECT_EQ,
 * so one failing row does not stop the rest. Later tests check that a CoreError's display text can
 * be carried as a ServiceError lifecycle message. They also check that the payload accessors
 * return the stored subject, message and I/O error.
 */
#include <cerrno>
#include <string>
#include <string_view>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/error.hpp"
#include "core/core_error.hpp"
#include "core/lifecycle_state.hpp"
#include "core/service_error.hpp"

namespace corvelin::core {
namespace {

TEST(LifecycleStateTest, NamesFollowTheValueOrder) {
  struct Case {
    LifecycleState state;
    std::string_view name;
    std::string_view variant;
  };
  // The rows follow the enum's declared order, so row i must hold the enumerator whose underlying
  // value is i; reordering either the enum or the rows fails the first check.
  const Case cases[] = {
      {LifecycleState::Created, "created", "Created"},
      {LifecycleState::Starting, "starting", "Starting"},
      {LifecycleState::Running, "running", "Running"},
      {LifecycleState::Stopping, "stopping", "Stopping"},
      {LifecycleState::Stopped, "stopped", "Stopped"},
      {LifecycleState::Failed, "failed", "Failed"},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    EXPECT_EQ(static_cast<std::size_t>(cases[i].state), i);
    // The name is the lowercase label and the variant the capitalised one, e.g. Stopping gives
    // "stopping" and "Stopping".
    EXPECT_EQ(lifecycle_state_name(cases[i].state), cases[i].name);
    EXPECT_EQ(lifecycle_state_variant(cases[i].state), cases[i].variant);
  }
  // Fails to compile if the enum's storage grows beyond one byte.
  static_assert(sizeof(LifecycleState) == 1);
}

TEST(CoreErrorTest, DisplayAndDebugPerKind) {
  struct Case {
    CoreError error;
    std::string_view display;
    std::string_view debug;
  };
  // The last two rows are edge cases: an empty message still keeps the "configuration error: "
  // prefix and prints "" in debug, and quotes, a newline and a backslash appear raw in display but
  // escaped in debug. The lineage row needs a custom raw-string delimiter because its payload
  // contains a closing parenthesis followed by a quote.
  const Case cases[] = {
      {CoreError::config("bad"), "configuration error: bad", R"(Config("bad"))"},
      {CoreError::reconnaissance("r"), "reconnaissance error: r", R"(Reconnaissance("r"))"},
      {CoreError::threat_detection("t"), "threat detection error: t", R"(ThreatDetection("t"))"},
      {CoreError::defense("d"), "defense error: d", R"(Defense("d"))"},
      {CoreError::observability("o"), "observability error: o", R"(Observability("o"))"},
      {CoreError::lineage_verification("no lineage authority available (local-only mode)"),
       "lineage verification error: no lineage authority available (local-only mode)",
       R"x(LineageVerification("no lineage authority available (local-only mode)"))x"},
      {CoreError::integration("i"), "integration error: i", R"(Integration("i"))"},
      {CoreError::internal("lock poisoned"), "internal error: lock poisoned",
       R"(Internal("lock poisoned"))"},
      {CoreError::config(""), "configuration error: ", R"(Config(""))"},
      {CoreError::defense("say \"hi\"\nnow\\"), "defense error: say \"hi\"\nnow\\",
       R"(Defense("say \"hi\"\nnow\\"))"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.display(), c.display);
    EXPECT_EQ(c.error.debug(), c.debug);
  }
  // fmt::format with "{}" yields the same text as display().
  EXPECT_EQ(fmt::format("{}", CoreError::internal("x")), "internal error: x");
}

TEST(ServiceErrorTest, DisplayAndDebugPerKind) {
  struct Case {
    ServiceError error;
    std::string_view display;
    std::string_view debug;
  };
  // Two-field kinds differ. dependency puts the service name after "dependency error: ", while
  // domain uses the domain string itself as the prefix, e.g. ("vault", "sealed") gives "vault
  // error: sealed"; their debug form is struct-like with named fields. An errno-built IoError
  // shows the system message plus "(os error N)" and a kind derived from the code, while a custom
  // IoError shows only its own text.
  const Case cases[] = {
      {ServiceError::config("c"), "configuration error: c", R"(Config("c"))"},
      {ServiceError::identity("c"), "identity error: c", R"(Identity("c"))"},
      {ServiceError::discovery("c"), "discovery error: c", R"(Discovery("c"))"},
      {ServiceError::lifecycle("reconnaissance error: boom"),
       "lifecycle error: reconnaissance error: boom",
       R"(Lifecycle("reconnaissance error: boom"))"},
      {ServiceError::health("c"), "health error: c", R"(Health("c"))"},
      {ServiceError::serialization("c"), "serialization error: c", R"(Serialization("c"))"},
      {ServiceError::network("c"), "network error: c", R"(Network("c"))"},
      {ServiceError::storage("c"), "storage error: c", R"(Storage("c"))"},
      {ServiceError::timeout("c"), "operation timed out: c", R"(Timeout("c"))"},
      {ServiceError::cancelled("c"), "operation cancelled: c", R"(Cancelled("c"))"},
      {ServiceError::not_found("c"), "not found: c", R"(NotFound("c"))"},
      {ServiceError::already_exists("c"), "already exists: c", R"(AlreadyExists("c"))"},
      {ServiceError::permission_denied("c"), "permission denied: c", R"(PermissionDenied("c"))"},
      {ServiceError::invalid_input("c"), "invalid input: c", R"(InvalidInput("c"))"},
      {ServiceError::internal("c"), "internal error: c", R"(Internal("c"))"},
      {ServiceError::dependency("x", "y"), "dependency error: x: y",
       R"(Dependency { service: "x", message: "y" })"},
      {ServiceError::domain("vault", "sealed"), "vault error: sealed",
       R"(Domain { domain: "vault", message: "sealed" })"},
      {ServiceError::io(IoError::from_errno(EACCES)),
       "I/O error: Permission denied (os error 13)",
       R"(Io(Os { code: 13, kind: PermissionDenied, message: "Permission denied" }))"},
      {ServiceError::io(IoError::custom(IoError::Kind::Other, "gone")), "I/O error: gone",
       R"(Io(Custom { kind: Other, error: "gone" }))"},
      {ServiceError::lifecycle("a\"b\nc"), "lifecycle error: a\"b\nc",
       R"(Lifecycle("a\"b\nc"))"},
      {ServiceError::domain("d\"", "m\t"), "d\" error: m\t",
       R"(Domain { domain: "d\"", message: "m\t" })"},
  };
  // Both forms are compared on every row, including the last one, where domain and message are
  // escaped separately in debug.
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.display(), c.display);
    EXPECT_EQ(c.error.debug(), c.debug);
  }
}

TEST(ServiceErrorTest, CoreFailureBecomesLifecycleText) {
  const auto core = CoreError::reconnaissance("scan failed");
  // Only the CoreError's display text is wrapped, so the result carries both prefixes, the outer
  // one first.
  const auto err = ServiceError::lifecycle(core.display());
  EXPECT_EQ(err.kind(), ServiceError::Kind::Lifecycle);
  EXPECT_EQ(fmt::format("{}", err), "lifecycle error: reconnaissance error: scan failed");
}

TEST(ServiceErrorTest, PayloadAccessors) {
  const auto dep = ServiceError::dependency("discovery", "down");
  // For a dependency error, subject() returns the service name and message() the text.
  EXPECT_EQ(dep.subject(), "discovery");
  EXPECT_EQ(dep.message(), "down");
  // A dependency error holds no I/O error, so the accessor returns null.
  EXPECT_EQ(dep.io_error(), nullptr);

  const auto io = ServiceError::io(IoError::from_errno(ENOENT));
  const IoError* io_error = io.io_error();
  // ASSERT ends the test on null, so the dereference below is reached only with a value.
  ASSERT_NE(io_error, nullptr);
  // ENOENT is expected to map to the NotFound kind.
  EXPECT_EQ(io_error->kind(), IoError::Kind::NotFound);
}

}  // namespace
}  // namespace corvelin::core

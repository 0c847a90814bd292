/*
 * Checks the two renderings of each TransportError kind. display() and the fmt "{}" formatter must
 * give the same text, prefixed by the kind name for config, provider, handshake, crypto and task
 * errors but bare for I/O errors. debug() gives a structured form that names the variant and
 * quotes its payload. A second test checks the kind and payload accessors, including the null
 * results for a payload that a kind does not carry.
 */
#include "server/ipc/transport/transport_error.hpp"

#include <cerrno>
#include <string_view>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/error.hpp"

namespace corvelin::ipc {
namespace {

TEST(TransportErrorTest, DisplayAndDebugPerVariant) {
  struct Case {
    TransportError error;
    std::string_view display;
    std::string_view debug;
  };
  // The last two cases show that quotes, a newline and a backslash reach the display text
  // unchanged but are escaped in the debug form, and that an empty message still keeps its
  // "handshake: " prefix.
  const Case cases[] = {
      {TransportError::config("FAMILY_ID and TESSALINE_INSECURE=1 cannot both be set"),
       "config: FAMILY_ID and TESSALINE_INSECURE=1 cannot both be set",
       R"(Config("FAMILY_ID and TESSALINE_INSECURE=1 cannot both be set"))"},
      {TransportError::provider("no reply"), "provider: no reply", R"(Provider("no reply"))"},
      {TransportError::handshake(fmt::format("timed out after {}s", 30)),
       "handshake: timed out after 30s", R"(Handshake("timed out after 30s"))"},
      {TransportError::crypto("frame too short: 3 bytes (min 28)"),
       "crypto: frame too short: 3 bytes (min 28)",
       R"x(Crypto("frame too short: 3 bytes (min 28)"))x"},
      {TransportError::io(IoError::from_errno(EADDRINUSE)),
       "Address already in use (os error 98)",
       R"(Io(Os { code: 98, kind: AddrInUse, message: "Address already in use" }))"},
      {TransportError::io(IoError::custom(IoError::Kind::Other, "could not resolve to any address")),
       "could not resolve to any address",
       R"(Io(Custom { kind: Other, error: "could not resolve to any address" }))"},
      {TransportError::task(TaskFailure::cancelled()), "task: task was cancelled",
       "Task(JoinError::Cancelled)"},
      {TransportError::task(TaskFailure::panicked("boom")),
       R"(task: task panicked with message "boom")", R"(Task(JoinError::Panic("boom")))"},
      {TransportError::config("a \"q\"\n\\"), "config: a \"q\"\n\\", R"(Config("a \"q\"\n\\"))"},
      {TransportError::handshake(""), "handshake: ", R"(Handshake(""))"},
  };
  // Every case must agree three ways: display(), formatting with "{}", and the separate debug()
  // form.
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.display(), c.display);
    EXPECT_EQ(fmt::format("{}", c.error), c.display);
    EXPECT_EQ(c.error.debug(), c.debug);
  }
}

TEST(TransportErrorTest, PayloadAccessors) {
  const auto cfg = TransportError::config("x");
  EXPECT_EQ(cfg.kind(), TransportError::Kind::Config);
  EXPECT_EQ(cfg.text(), "x");
  // The accessors for a payload this kind does not carry return null rather than failing.
  EXPECT_EQ(cfg.io_error(), nullptr);
  EXPECT_EQ(cfg.task_failure(), nullptr);

  const auto io = TransportError::io(IoError::from_errno(ECONNRESET));
  const IoError* io_error = io.io_error();
  ASSERT_NE(io_error, nullptr);
  EXPECT_EQ(io_error->kind(), IoError::Kind::ConnectionReset);

  // A panic without a message drops the quoted part, leaving "task panicked" after the task
  // prefix.
  const auto task = TransportError::task(TaskFailure::panicked(std::nullopt));
  ASSERT_NE(task.task_failure(), nullptr);
  EXPECT_EQ(task.display(), "task: task panicked");
}

}  // namespace
}  // namespace corvelin::ipc

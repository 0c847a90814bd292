/*
 * Tests IoError, which wraps an OS errno, a std::error_code or a custom message with a Kind.
 * from_errno and from_error_code map codes to kinds and keep the raw code, which os_error()
 * returns. display() gives the readable text, with "(os error N)" added when there is a code, and
 * debug() gives a structured form with escaped strings. Error codes that have no errno behind
 * them, such as end of stream, give a kind but no os_error.
 */
#include "common/io_error.hpp"

#include <cerrno>
#include <string>

#include <gtest/gtest.h>

#include "common/asio.hpp"

namespace corvelin {
namespace {

using Kind = IoError::Kind;

// Several errnos can share one kind, and codes with no kind of their own fall to Uncategorized.
TEST(IoErrorTest, ErrnoValuesMapToKinds) {
  struct Case {
    int code;
    Kind kind;
    const char* name;
  };
  const Case cases[] = {
      {ENOENT, Kind::NotFound, "NotFound"},
      {EACCES, Kind::PermissionDenied, "PermissionDenied"},
      {EPERM, Kind::PermissionDenied, "PermissionDenied"},
      {ECONNREFUSED, Kind::ConnectionRefused, "ConnectionRefused"},
      {ECONNRESET, Kind::ConnectionReset, "ConnectionReset"},
      {EHOSTUNREACH, Kind::HostUnreachable, "HostUnreachable"},
      {ENETUNREACH, Kind::NetworkUnreachable, "NetworkUnreachable"},
      {ECONNABORTED, Kind::ConnectionAborted, "ConnectionAborted"},
      {ENOTCONN, Kind::NotConnected, "NotConnected"},
      {EADDRINUSE, Kind::AddrInUse, "AddrInUse"},
      {EADDRNOTAVAIL, Kind::AddrNotAvailable, "AddrNotAvailable"},
      {ENETDOWN, Kind::NetworkDown, "NetworkDown"},
      {EPIPE, Kind::BrokenPipe, "BrokenPipe"},
      {EEXIST, Kind::AlreadyExists, "AlreadyExists"},
      {EAGAIN, Kind::WouldBlock, "WouldBlock"},
      {EWOULDBLOCK, Kind::WouldBlock, "WouldBlock"},
      {ENOTDIR, Kind::NotADirectory, "NotADirectory"},
      {EISDIR, Kind::IsADirectory, "IsADirectory"},
      {ENOTEMPTY, Kind::DirectoryNotEmpty, "DirectoryNotEmpty"},
      {EROFS, Kind::ReadOnlyFilesystem, "ReadOnlyFilesystem"},
      {ELOOP, Kind::FilesystemLoop, "FilesystemLoop"},
      {ESTALE, Kind::StaleNetworkFileHandle, "StaleNetworkFileHandle"},
      {EINVAL, Kind::InvalidInput, "InvalidInput"},
      {ETIMEDOUT, Kind::TimedOut, "TimedOut"},
      {ENOSPC, Kind::StorageFull, "StorageFull"},
      {ESPIPE, Kind::NotSeekable, "NotSeekable"},
      {EDQUOT, Kind::FilesystemQuotaExceeded, "FilesystemQuotaExceeded"},
      {EFBIG, Kind::FileTooLarge, "FileTooLarge"},
      {EBUSY, Kind::ResourceBusy, "ResourceBusy"},
      {ETXTBSY, Kind::ExecutableFileBusy, "ExecutableFileBusy"},
      {EDEADLK, Kind::Deadlock, "Deadlock"},
      {EXDEV, Kind::CrossesDevices, "CrossesDevices"},
      {EMLINK, Kind::TooManyLinks, "TooManyLinks"},
      {ENAMETOOLONG, Kind::InvalidFilename, "InvalidFilename"},
      {E2BIG, Kind::ArgumentListTooLong, "ArgumentListTooLong"},
      {EINTR, Kind::Interrupted, "Interrupted"},
      {ENOSYS, Kind::Unsupported, "Unsupported"},
      {ENOMEM, Kind::OutOfMemory, "OutOfMemory"},
      {ECANCELED, Kind::Uncategorized, "Uncategorized"},
      {EIO, Kind::Uncategorized, "Uncategorized"},
  };
  // Checks the kind, its printed name, and that the original errno is kept.
  for (const auto& c : cases) {
    const auto e = IoError::from_errno(c.code);
    EXPECT_EQ(e.kind(), c.kind) << c.code;
    EXPECT_EQ(IoError::kind_name(e.kind()), c.name) << c.code;
    EXPECT_EQ(e.os_error(), c.code);
  }
}

TEST(IoErrorTest, OsErrorDisplayAndDebugCarryTheSystemText) {
  const auto e = IoError::from_errno(EACCES);
  EXPECT_EQ(e.message(), "Permission denied");
  // The number in the text is the platform's EACCES value, so these literals expect that
  // platform's numbering.
  EXPECT_EQ(e.display(), "Permission denied (os error 13)");
  EXPECT_EQ(e.debug(), R"(Os { code: 13, kind: PermissionDenied, message: "Permission denied" })");

  const auto refused = IoError::from_errno(ECONNREFUSED);
  EXPECT_EQ(refused.display(), "Connection refused (os error 111)");
}

TEST(IoErrorTest, UnknownErrnoKeepsTheSystemWording) {
  // An errno with no mapping still keeps the system's message and its number.
  const auto e = IoError::from_errno(4242);
  EXPECT_EQ(e.kind(), Kind::Uncategorized);
  EXPECT_EQ(e.display(), "Unknown error 4242 (os error 4242)");
}

TEST(IoErrorTest, CustomErrorShowsItsMessageAlone) {
  const auto e = IoError::custom(Kind::Other, "could not resolve to any address");
  EXPECT_FALSE(e.os_error().has_value());
  EXPECT_EQ(e.display(), "could not resolve to any address");
  EXPECT_EQ(e.debug(), R"(Custom { kind: Other, error: "could not resolve to any address" })");

  // display() shows the quote and newline as they are; debug() escapes them.
  const auto quoted = IoError::custom(Kind::InvalidData, "bad \"x\"\n");
  EXPECT_EQ(quoted.display(), "bad \"x\"\n");
  EXPECT_EQ(quoted.debug(), R"(Custom { kind: InvalidData, error: "bad \"x\"\n" })");
}

TEST(IoErrorTest, ErrorCodesFromTheRuntime) {
  // A system_category code and a generic_category code made from errc both keep their errno as
  // os_error.
  const auto sys = IoError::from_error_code(std::error_code(EPIPE, std::system_category()));
  EXPECT_EQ(sys.kind(), Kind::BrokenPipe);
  EXPECT_EQ(sys.os_error(), EPIPE);

  const auto generic = IoError::from_error_code(std::make_error_code(std::errc::connection_reset));
  EXPECT_EQ(generic.kind(), Kind::ConnectionReset);
  EXPECT_EQ(generic.os_error(), ECONNRESET);

  // An asio error converts to std::error_code and maps like the matching errno.
  const auto from_asio = IoError::from_error_code(asio::error::connection_refused);
  EXPECT_EQ(from_asio.kind(), Kind::ConnectionRefused);
  EXPECT_EQ(from_asio.os_error(), ECONNREFUSED);

  const std::error_code eof = asio::error::eof;
  const auto end = IoError::from_error_code(eof);
  // End of stream has its own kind and no errno; its text comes from the error_code's message().
  EXPECT_EQ(end.kind(), Kind::UnexpectedEof);
  EXPECT_FALSE(end.os_error().has_value());
  EXPECT_EQ(end.display(), eof.message());

  const std::error_code not_found = asio::error::host_not_found;
  const auto other = IoError::from_error_code(not_found);
  // A resolver error with no errno maps to Other and keeps the error_code's own message.
  EXPECT_EQ(other.kind(), Kind::Other);
  EXPECT_FALSE(other.os_error().has_value());
  EXPECT_EQ(other.display(), not_found.message());
}

}  // namespace
}  // namespace corvelin

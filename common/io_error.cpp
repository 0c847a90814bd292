/*
 * Builds IoError values from errno numbers and std::error_code values, and renders them as text.
 * from_errno classifies the number through kind_of_errno and takes the system's text from
 * os_message. from_error_code sends system, generic and asio system codes down that path and turns
 * every other code into a custom error with no OS number. display and debug both branch on whether
 * an OS code is held, and debug names the kind through kind_name.
 */
#include "common/io_error.hpp"

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "common/asio.hpp"
#include "common/text_forms.hpp"

namespace corvelin {
namespace {

// The text is copied into a std::string before returning, since it may point into buf, which ends
// with this call.
std::string os_message(int code) {
  char buf[256];
  // GNU strerror_r: returns the text, which may or may not live in buf.
  const char* text = strerror_r(code, buf, sizeof buf);
  // A null result gives an empty text, because a std::string cannot be built from a null pointer.
  return text != nullptr ? std::string(text) : std::string();
}

}  // namespace

// A number with no case here gives Uncategorized.
IoError::Kind IoError::kind_of_errno(int code) {
  switch (code) {
    case E2BIG: return Kind::ArgumentListTooLong;
    case EADDRINUSE: return Kind::AddrInUse;
    case EADDRNOTAVAIL: return Kind::AddrNotAvailable;
    case EBUSY: return Kind::ResourceBusy;
    case ECONNABORTED: return Kind::ConnectionAborted;
    case ECONNREFUSED: return Kind::ConnectionRefused;
    case ECONNRESET: return Kind::ConnectionReset;
    case EDEADLK: return Kind::Deadlock;
    case EDQUOT: return Kind::FilesystemQuotaExceeded;
    case EEXIST: return Kind::AlreadyExists;
    case EFBIG: return Kind::FileTooLarge;
    case EHOSTUNREACH: return Kind::HostUnreachable;
    case EINTR: return Kind::Interrupted;
    case EINVAL: return Kind::InvalidInput;
    case EISDIR: return Kind::IsADirectory;
    case ELOOP: return Kind::FilesystemLoop;
    case EMLINK: return Kind::TooManyLinks;
    case ENAMETOOLONG: return Kind::InvalidFilename;
    case ENETDOWN: return Kind::NetworkDown;
    case ENETUNREACH: return Kind::NetworkUnreachable;
    case ENOENT: return Kind::NotFound;
    case ENOMEM: return Kind::OutOfMemory;
    case ENOSPC: return Kind::StorageFull;
    case ENOSYS: return Kind::Unsupported;
    case ENOTCONN: return Kind::NotConnected;
    case ENOTDIR: return Kind::NotADirectory;
    case ENOTEMPTY: return Kind::DirectoryNotEmpty;
    case EPIPE: return Kind::BrokenPipe;
    case EROFS: return Kind::ReadOnlyFilesystem;
    case ESPIPE: return Kind::NotSeekable;
    case ESTALE: return Kind::StaleNetworkFileHandle;
    case ETIMEDOUT: return Kind::TimedOut;
    case ETXTBSY: return Kind::ExecutableFileBusy;
    case EXDEV: return Kind::CrossesDevices;
    // Both refusals share one kind, and the OS code kept beside it still tells them apart.
    case EACCES:
    case EPERM: return Kind::PermissionDenied;
    case EAGAIN: return Kind::WouldBlock;  // EWOULDBLOCK is the same value here
    default: return Kind::Uncategorized;
  }
}

IoError IoError::from_errno(int code) {
  // The number is kept as well as its kind, so display can append it and debug prints the Os form.
  return IoError(kind_of_errno(code), code, os_message(code));
}

IoError IoError::from_error_code(const std::error_code& ec) {
  // asio reports socket errors in a system category of its own.
  const auto& cat = ec.category();
  if (cat == std::system_category() || cat == std::generic_category() ||
      cat == asio::system_category()) {
    // The value is taken as an errno number and classified like any other.
    return from_errno(ec.value());
  }
  // End of stream is compared by value and category. It carries no OS code, so display shows only
  // ec.message().
  if (ec == asio::error::eof) return custom(Kind::UnexpectedEof, ec.message());
  return custom(Kind::Other, ec.message());
}

IoError IoError::custom(Kind kind, std::string message) {
  // With no code, display returns the message alone and debug uses the Custom form.
  return IoError(kind, std::nullopt, std::move(message));
}

std::string IoError::display() const {
  // Only errors that carry a system code get the suffix; custom ones show their message unchanged.
  if (code_) return fmt::format("{} (os error {})", message_, *code_);
  return message_;
}

std::string IoError::debug() const {
  if (code_) {
    // The doubled braces are fmt escapes for literal braces, and debug_str quotes the message.
    return fmt::format("Os {{ code: {}, kind: {}, message: {} }}", *code_, kind_name(kind_),
                       text::debug_str(message_));
  }
  return fmt::format("Custom {{ kind: {}, error: {} }}", kind_name(kind_),
                     text::debug_str(message_));
}

std::string_view IoError::kind_name(Kind kind) {
  switch (kind) {
    case Kind::NotFound: return "NotFound";
    case Kind::PermissionDenied: return "PermissionDenied";
    case Kind::ConnectionRefused: return "ConnectionRefused";
    case Kind::ConnectionReset: return "ConnectionReset";
    case Kind::HostUnreachable: return "HostUnreachable";
    case Kind::NetworkUnreachable: return "NetworkUnreachable";
    case Kind::ConnectionAborted: return "ConnectionAborted";
    case Kind::NotConnected: return "NotConnected";
    case Kind::AddrInUse: return "AddrInUse";
    case Kind::AddrNotAvailable: return "AddrNotAvailable";
    case Kind::NetworkDown: return "NetworkDown";
    case Kind::BrokenPipe: return "BrokenPipe";
    case Kind::AlreadyExists: return "AlreadyExists";
    case Kind::WouldBlock: return "WouldBlock";
    case Kind::NotADirectory: return "NotADirectory";
    case Kind::IsADirectory: return "IsADirectory";
    case Kind::DirectoryNotEmpty: return "DirectoryNotEmpty";
    case Kind::ReadOnlyFilesystem: return "ReadOnlyFilesystem";
    case Kind::FilesystemLoop: return "FilesystemLoop";
    case Kind::StaleNetworkFileHandle: return "StaleNetworkFileHandle";
    case Kind::InvalidInput: return "InvalidInput";
    case Kind::InvalidData: return "InvalidData";
    case Kind::TimedOut: return "TimedOut";
    case Kind::WriteZero: return "WriteZero";
    case Kind::StorageFull: return "StorageFull";
    case Kind::NotSeekable: return "NotSeekable";
    case Kind::FilesystemQuotaExceeded: return "FilesystemQuotaExceeded";
    case Kind::FileTooLarge: return "FileTooLarge";
    case Kind::ResourceBusy: return "ResourceBusy";
    case Kind::ExecutableFileBusy: return "ExecutableFileBusy";
    case Kind::Deadlock: return "Deadlock";
    case Kind::CrossesDevices: return "CrossesDevices";
    case Kind::TooManyLinks: return "TooManyLinks";
    case Kind::InvalidFilename: return "InvalidFilename";
    case Kind::ArgumentListTooLong: return "ArgumentListTooLong";
    case Kind::Interrupted: return "Interrupted";
    case Kind::Unsupported: return "Unsupported";
    case Kind::UnexpectedEof: return "UnexpectedEof";
    case Kind::OutOfMemory: return "OutOfMemory";
    case Kind::Other: return "Other";
    case Kind::Uncategorized: return "Uncategorized";
  }
  // This return is reached only for a value outside the enumerators, such as one cast from an
  // integer; every named kind returns inside the switch.
  return "Uncategorized";
}

}  // namespace corvelin

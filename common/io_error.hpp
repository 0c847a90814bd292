#pragma once
// An operating-system I/O failure as a plain value: its kind, the OS error
// code when the system reported one, and the text. Display is what users and
// peers see ("Permission denied (os error 13)"); debug is what the process
// prints when it ends with the error.
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

namespace corvelin {

class IoError {
 public:
  enum class Kind {
    NotFound,
    PermissionDenied,
    ConnectionRefused,
    ConnectionReset,
    HostUnreachable,
    NetworkUnreachable,
    ConnectionAborted,
    NotConnected,
    AddrInUse,
    AddrNotAvailable,
    NetworkDown,
    BrokenPipe,
    AlreadyExists,
    WouldBlock,
    NotADirectory,
    IsADirectory,
    DirectoryNotEmpty,
    ReadOnlyFilesystem,
    FilesystemLoop,
    StaleNetworkFileHandle,
    InvalidInput,
    InvalidData,
    TimedOut,
    WriteZero,
    StorageFull,
    NotSeekable,
    FilesystemQuotaExceeded,
    FileTooLarge,
    ResourceBusy,
    ExecutableFileBusy,
    Deadlock,
    CrossesDevices,
    TooManyLinks,
    InvalidFilename,
    ArgumentListTooLong,
    Interrupted,
    Unsupported,
    UnexpectedEof,
    OutOfMemory,
    Other,
    Uncategorized,
  };

  // An error the system reported through errno; the text is the system's.
  static IoError from_errno(int code);
  // System and generic codes become OS errors; the runtime's own codes (end of
  // stream, resolver failures, ...) become custom errors with their message.
  static IoError from_error_code(const std::error_code& ec);
  // An error made by this program, with no OS code.
  static IoError custom(Kind kind, std::string message);

  Kind kind() const { return kind_; }
  std::optional<int> os_error() const { return code_; }
  const std::string& message() const { return message_; }

  std::string display() const;
  std::string debug() const;

  // The variant word of a kind, as the debug form shows it ("NotFound").
  static std::string_view kind_name(Kind kind);
  // The kind the system's errno value belongs to (Uncategorized when none fits).
  static Kind kind_of_errno(int code);

 private:
  IoError(Kind kind, std::optional<int> code, std::string message)
      : kind_(kind), code_(code), message_(std::move(message)) {}

  Kind kind_;
  std::optional<int> code_;
  std::string message_;
};

}  // namespace corvelin

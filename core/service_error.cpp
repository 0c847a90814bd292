/*
 * Renders a ServiceError in a display form for people and a debug form naming the variant, both
 * drawn from one per-kind pair of variant name and display prefix. Most kinds carry one message
 * and share the default branches. Io hands over to the wrapped error's own forms, and Dependency
 * and Domain add a subject beside the message.
 */
#include "core/service_error.hpp"

#include <string_view>

#include <fmt/format.h>

#include "common/text_forms.hpp"

namespace corvelin::core {
namespace {

struct KindText {
  std::string_view variant;
  std::string_view prefix;  // display text before the message (one-message kinds)
};

// The return after the switch handles a value outside the enumerators, which falls back to the
// Internal texts.
KindText kind_text(ServiceError::Kind kind) {
  using K = ServiceError::Kind;
  switch (kind) {
    case K::Config: return {"Config", "configuration error: "};
    case K::Identity: return {"Identity", "identity error: "};
    case K::Discovery: return {"Discovery", "discovery error: "};
    case K::Lifecycle: return {"Lifecycle", "lifecycle error: "};
    case K::Health: return {"Health", "health error: "};
    case K::Io: return {"Io", "I/O error: "};
    case K::Serialization: return {"Serialization", "serialization error: "};
    case K::Network: return {"Network", "network error: "};
    case K::Storage: return {"Storage", "storage error: "};
    case K::Timeout: return {"Timeout", "operation timed out: "};
    case K::Cancelled: return {"Cancelled", "operation cancelled: "};
    case K::NotFound: return {"NotFound", "not found: "};
    case K::AlreadyExists: return {"AlreadyExists", "already exists: "};
    case K::PermissionDenied: return {"PermissionDenied", "permission denied: "};
    case K::InvalidInput: return {"InvalidInput", "invalid input: "};
    case K::Internal: return {"Internal", "internal error: "};
    case K::Dependency: return {"Dependency", "dependency error: "};
    // Empty because display builds the Domain text from the subject itself.
    case K::Domain: return {"Domain", ""};
  }
  return {"Internal", "internal error: "};
}

}  // namespace

std::string ServiceError::display() const {
  const auto text = kind_text(kind_);
  switch (kind_) {
    // Io renders the wrapped error, not message_.
    case Kind::Io: return fmt::format("{}{}", text.prefix, io_->display());
    // For example, subject "db" and message "down" give "dependency error: db: down".
    case Kind::Dependency: return fmt::format("{}{}: {}", text.prefix, subject_, message_);
    // For example, subject "billing" and message "late" give "billing error: late".
    case Kind::Domain: return fmt::format("{} error: {}", subject_, message_);
    default: return fmt::format("{}{}", text.prefix, message_);
  }
}

std::string ServiceError::debug() const {
  const auto text = kind_text(kind_);
  switch (kind_) {
    case Kind::Io: return fmt::format("Io({})", io_->debug());
    case Kind::Dependency:
      // The doubled braces print literal braces, and both fields appear in their debug forms.
      return fmt::format("Dependency {{ service: {}, message: {} }}", text::debug_str(subject_),
                         text::debug_str(message_));
    case Kind::Domain:
      return fmt::format("Domain {{ domain: {}, message: {} }}", text::debug_str(subject_),
                         text::debug_str(message_));
    // For one-message kinds this prints the variant name with the message's debug form in
    // parentheses, such as Timeout(...).
    default: return fmt::format("{}({})", text.variant, text::debug_str(message_));
  }
}

}  // namespace corvelin::core

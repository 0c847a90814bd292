#pragma once
// How a spawned task ended abnormally, as whoever awaits it learns: it was
// cancelled, or it failed (an exception escaped it), with or without a message.
#include <optional>
#include <string>

#include "common/text_forms.hpp"

namespace corvelin {

struct TaskFailure {
  enum class Kind { Cancelled, Panicked };
  Kind kind = Kind::Cancelled;
  std::optional<std::string> message;  // only for Panicked

  static TaskFailure cancelled() { return {Kind::Cancelled, std::nullopt}; }
  static TaskFailure panicked(std::optional<std::string> msg) { return {Kind::Panicked, std::move(msg)}; }

  std::string display() const {
    if (kind == Kind::Cancelled) return "task was cancelled";
    if (message) return "task panicked with message " + text::debug_str(*message);
    return "task panicked";
  }
  std::string debug() const {
    if (kind == Kind::Cancelled) return "JoinError::Cancelled";
    if (message) return "JoinError::Panic(" + text::debug_str(*message) + ")";
    return "JoinError::Panic(..)";
  }
};

}  // namespace corvelin

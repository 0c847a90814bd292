/*
 * Renders a TransportError as its display text and its debug text. Both choose the payload in the
 * same order: io_ first, then task_, else text_. The factories set exactly one of these to match
 * the kind. display adds a lowercase kind prefix, and Io gets none, so its text is the IoError's
 * own. debug wraps the payload in the variant name and parentheses.
 */
#include "server/ipc/transport/transport_error.hpp"

#include <string_view>

#include "common/text_forms.hpp"

namespace corvelin::ipc {
namespace {

std::string_view variant_name(TransportError::Kind kind) {
  using K = TransportError::Kind;
  switch (kind) {
    case K::Config: return "Config";
    case K::Provider: return "Provider";
    case K::Handshake: return "Handshake";
    case K::Crypto: return "Crypto";
    case K::Io: return "Io";
    case K::Task: return "Task";
  }
  // Reached only for values outside the enumerators; those are named like Task.
  return "Task";
}

std::string_view display_prefix(TransportError::Kind kind) {
  using K = TransportError::Kind;
  switch (kind) {
    case K::Config: return "config: ";
    case K::Provider: return "provider: ";
    case K::Handshake: return "handshake: ";
    case K::Crypto: return "crypto: ";
    case K::Io: return "";
    case K::Task: return "task: ";
  }
  return "";
}

}  // namespace

std::string TransportError::display() const {
  std::string out(display_prefix(kind_));
  if (io_) {
    out += io_->display();
  } else if (task_) {
    out += task_->display();
  } else {
    out += text_;
  }
  return out;
}

std::string TransportError::debug() const {
  std::string out(variant_name(kind_));
  out += '(';
  if (io_) {
    out += io_->debug();
  } else if (task_) {
    out += task_->debug();
  } else {
    // text_ goes through append_debug_str, giving forms like Config("...").
    text::append_debug_str(out, text_);
  }
  out += ')';
  return out;
}

}  // namespace corvelin::ipc

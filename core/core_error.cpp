/*
 * Renders a CoreError in its two text forms. Both come from one table in kind_text that maps each
 * Kind to its variant name and its display prefix.
 */
#include "core/core_error.hpp"

#include "common/text_forms.hpp"

namespace corvelin::core {
namespace {

struct KindText {
  std::string_view variant;
  std::string_view prefix;
};

KindText kind_text(CoreError::Kind kind) {
  using K = CoreError::Kind;
  switch (kind) {
    case K::Config: return {"Config", "configuration error: "};
    case K::Reconnaissance: return {"Reconnaissance", "reconnaissance error: "};
    case K::ThreatDetection: return {"ThreatDetection", "threat detection error: "};
    case K::Defense: return {"Defense", "defense error: "};
    case K::Observability: return {"Observability", "observability error: "};
    case K::LineageVerification: return {"LineageVerification", "lineage verification error: "};
    case K::Integration: return {"Integration", "integration error: "};
    case K::Internal: return {"Internal", "internal error: "};
  }
  // Reached only for a value outside the enumerators, such as one cast from an integer; it renders
  // as Internal.
  return {"Internal", "internal error: "};
}

}  // namespace

std::string CoreError::display() const {
  std::string out(kind_text(kind_).prefix);
  out += message_;
  return out;
}

std::string CoreError::debug() const {
  std::string out(kind_text(kind_).variant);
  out += '(';
  // The message goes in its escaped debug form between the parentheses, as in Defense("map full").
  text::append_debug_str(out, message_);
  out += ')';
  return out;
}

}  // namespace corvelin::core

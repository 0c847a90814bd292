/*
 * Renders a ProcessError by visiting its payload. display gives a configuration error's bare
 * message or the wrapped error's own display. debug wraps each alternative's debug form in a tag
 * naming its kind, so one line on standard error shows where the error came from.
 */
#include "server/process_error.hpp"

#include "common/overloaded.hpp"
#include "common/text_forms.hpp"

namespace corvelin::server {
std::string ProcessError::display() const {
  // The generic lambda handles every alternative except Config, so each wrapped error type must
  // offer display().
  return std::visit(Overloaded{[](const Config& c) { return c.message; },
                             [](const auto& e) { return e.display(); }},
                    payload);
}

std::string ProcessError::debug() const {
  return std::visit(
      Overloaded{[](const Config& c) { return "Config(" + text::debug_str(c.message) + ")"; },
               [](const core::ServiceError& e) { return "Vantyl(" + e.debug() + ")"; },
               [](const core::CoreError& e) { return "Corvelin(" + e.debug() + ")"; },
               [](const IoError& e) { return "Io(" + e.debug() + ")"; },
               [](const json::JsonError& e) { return "Serialize(" + e.debug() + ")"; },
               [](const ipc::TransportError& e) { return "Transport(" + e.debug() + ")"; }},
      payload);
}

std::string debug_process_error(const ProcessError& error) { return error.debug(); }

}  // namespace corvelin::server

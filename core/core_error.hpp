#pragma once
// The error of the security core: one kind per area of the core, each with a
// message. The display text names the area; the debug form is what the
// process prints when it ends with the error.
#include <string>
#include <string_view>
#include <utility>

namespace corvelin::core {

class CoreError {
 public:
  enum class Kind {
    Config,
    Reconnaissance,
    ThreatDetection,
    Defense,
    Observability,
    LineageVerification,
    Integration,
    Internal,
  };

  CoreError(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}

  static CoreError config(std::string msg) { return {Kind::Config, std::move(msg)}; }
  static CoreError reconnaissance(std::string msg) { return {Kind::Reconnaissance, std::move(msg)}; }
  static CoreError threat_detection(std::string msg) { return {Kind::ThreatDetection, std::move(msg)}; }
  static CoreError defense(std::string msg) { return {Kind::Defense, std::move(msg)}; }
  static CoreError observability(std::string msg) { return {Kind::Observability, std::move(msg)}; }
  static CoreError lineage_verification(std::string msg) {
    return {Kind::LineageVerification, std::move(msg)};
  }
  static CoreError integration(std::string msg) { return {Kind::Integration, std::move(msg)}; }
  static CoreError internal(std::string msg) { return {Kind::Internal, std::move(msg)}; }

  Kind kind() const { return kind_; }
  const std::string& message() const { return message_; }

  // "configuration error: {message}", "defense error: {message}", ...
  std::string display() const;
  // Variant("message") with the message escaped.
  std::string debug() const;

 private:
  Kind kind_;
  std::string message_;
};

}  // namespace corvelin::core

#pragma once
// The ecosystem's standard service error: eighteen kinds, most carrying one
// message, Io carrying an I/O error, Dependency a service and a message, and
// Domain a domain and a message. Display is the user-facing text; debug is
// what the process prints when it ends with the error.
#include <optional>
#include <string>
#include <utility>

#include "common/io_error.hpp"

namespace corvelin::core {

class ServiceError {
 public:
  enum class Kind {
    Config,
    Identity,
    Discovery,
    Lifecycle,
    Health,
    Io,
    Serialization,
    Network,
    Storage,
    Timeout,
    Cancelled,
    NotFound,
    AlreadyExists,
    PermissionDenied,
    InvalidInput,
    Internal,
    Dependency,
    Domain,
  };

  static ServiceError config(std::string msg) { return {Kind::Config, std::move(msg)}; }
  static ServiceError identity(std::string msg) { return {Kind::Identity, std::move(msg)}; }
  static ServiceError discovery(std::string msg) { return {Kind::Discovery, std::move(msg)}; }
  static ServiceError lifecycle(std::string msg) { return {Kind::Lifecycle, std::move(msg)}; }
  static ServiceError health(std::string msg) { return {Kind::Health, std::move(msg)}; }
  static ServiceError io(IoError error) {
    ServiceError e(Kind::Io, {});
    e.io_ = std::move(error);
    return e;
  }
  static ServiceError serialization(std::string msg) { return {Kind::Serialization, std::move(msg)}; }
  static ServiceError network(std::string msg) { return {Kind::Network, std::move(msg)}; }
  static ServiceError storage(std::string msg) { return {Kind::Storage, std::move(msg)}; }
  static ServiceError timeout(std::string msg) { return {Kind::Timeout, std::move(msg)}; }
  static ServiceError cancelled(std::string msg) { return {Kind::Cancelled, std::move(msg)}; }
  static ServiceError not_found(std::string msg) { return {Kind::NotFound, std::move(msg)}; }
  static ServiceError already_exists(std::string msg) { return {Kind::AlreadyExists, std::move(msg)}; }
  static ServiceError permission_denied(std::string msg) {
    return {Kind::PermissionDenied, std::move(msg)};
  }
  static ServiceError invalid_input(std::string msg) { return {Kind::InvalidInput, std::move(msg)}; }
  static ServiceError internal(std::string msg) { return {Kind::Internal, std::move(msg)}; }
  static ServiceError dependency(std::string service, std::string msg) {
    ServiceError e(Kind::Dependency, std::move(msg));
    e.subject_ = std::move(service);
    return e;
  }
  static ServiceError domain(std::string domain, std::string msg) {
    ServiceError e(Kind::Domain, std::move(msg));
    e.subject_ = std::move(domain);
    return e;
  }

  Kind kind() const { return kind_; }
  // The message; empty for Io.
  const std::string& message() const { return message_; }
  // The service of Dependency or the domain of Domain; empty otherwise.
  const std::string& subject() const { return subject_; }
  // The I/O error of Io; null otherwise.
  const IoError* io_error() const { return io_ ? &*io_ : nullptr; }

  std::string display() const;
  std::string debug() const;

 private:
  ServiceError(Kind kind, std::string message) : kind_(kind), message_(std::move(message)) {}

  Kind kind_;
  std::string message_;
  std::string subject_;
  std::optional<IoError> io_;
};

}  // namespace corvelin::core

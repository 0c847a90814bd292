#pragma once
// The one error the process's main body returns; printed once on standard
// error as "Error: " and its debug form when the process ends with it.
#include <string>
#include <variant>

#include "common/io_error.hpp"
#include "common/json_error.hpp"
#include "core/core_error.hpp"
#include "core/service_error.hpp"
#include "server/ipc/transport/transport_error.hpp"

namespace corvelin::server {

struct ProcessError {
  struct Config {
    std::string message;
  };
  using Payload = std::variant<Config, core::ServiceError, core::CoreError, IoError, json::JsonError,
                               ipc::TransportError>;
  Payload payload;

  static ProcessError config(std::string message) { return {Config{std::move(message)}}; }

  std::string display() const;
  // Config("..."), Vantyl(...), Corvelin(...), Io(...), Serialize(Error(...)), Transport(...)
  std::string debug() const;
};

std::string debug_process_error(const ProcessError& error);

}  // namespace corvelin::server

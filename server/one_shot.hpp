#pragma once
// The one-shot commands' shared frame: build and start the core with the
// local lineage verifier, run one operation, print its result as one pretty
// JSON document under the standard-output lock, stop the core.
#include <expected>
#include <memory>

#include "common/asio.hpp"
#include "core/corvelin.hpp"
#include "server/process_error.hpp"

namespace corvelin::server {

// Config::from_env, the facade with the local verifier, start. A failed start
// drops the facade without stopping it.
Task<std::expected<std::unique_ptr<core::Corvelin>, ProcessError>> create_engine();

}  // namespace corvelin::server

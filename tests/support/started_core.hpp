#pragma once
// A shared core over a given data directory, built the way the server builds
// it and, for most tests, started before anything is asked of it. A core that
// does not start comes back as the reason, for the caller to ASSERT on.
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>

#include "server/ipc/front/shared_core.hpp"
#include "support/task_runner.hpp"

namespace corvelin::ipc::testing {

// The core for `config` with its data in `data_dir`, not started.
inline SharedCore build_core(core::Config config, const std::filesystem::path& data_dir) {
  config.service.data_dir = data_dir.string();
  return std::make_shared<RwLocked<core::Corvelin>>(std::in_place, std::move(config), core::LineageVerifier::local());
}

inline Task<std::expected<void, core::ServiceError>> start_core(SharedCore core) {
  auto writer = co_await core->write();
  co_return co_await writer->start();
}

// The same core, started on `runner`'s runtime.
inline std::expected<SharedCore, std::string> started_core(corvelin::testing::TaskRunner& runner, core::Config config,
                                                           const std::filesystem::path& data_dir) {
  SharedCore core = build_core(std::move(config), data_dir);
  auto started = runner.run(start_core(core));
  if (!started) return std::unexpected(started.error().display());
  return core;
}

}  // namespace corvelin::ipc::testing

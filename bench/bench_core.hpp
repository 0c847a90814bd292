#pragma once
// What the server benchmarks share: the security core built from the
// environment and started on the benchmark's runtime, ready to be served.
#include <memory>
#include <optional>
#include <utility>

#include "common/async_rwlock.hpp"
#include "common/runtime.hpp"
#include "core/config.hpp"
#include "core/corvelin.hpp"
#include "server/ipc/front/shared_core.hpp"

namespace corvelin::bench {

// Nothing when the core does not start.
inline std::optional<ipc::SharedCore> started_core(rt::Runtime& runtime) {
  auto core = std::make_shared<RwLocked<core::Corvelin>>(std::in_place, core::Config::from_env(),
                                                         core::LineageVerifier::local());
  auto started = runtime.block_on([](ipc::SharedCore c) -> Task<bool> {
    auto writer = co_await c->write();
    co_return (co_await writer->start()).has_value();
  }(core));
  if (!started || !*started) return std::nullopt;
  return core;
}

}  // namespace corvelin::bench

#pragma once
// What the defense engine and its store keep private, reached by their tests:
// automatic response turned off on an enabled engine (no configuration has
// it so), the engine's store, and a fault inside the store's lock, as a bug
// of our own would make one.
#include <stdexcept>

#include "core/defense/defense_engine.hpp"
#include "core/defense/quarantine_store.hpp"

namespace corvelin::core {

struct DefenseEngineAccess {
  static void set_auto_response(DefenseEngine& engine, bool on) { engine.auto_response_ = on; }
  static QuarantineStore& store(DefenseEngine& engine) { return engine.store_; }
};

struct QuarantineStoreAccess {
  // A section that throws inside the map's lock: the lock is poisoned and the
  // map becomes unusable.
  static void fail_inside(QuarantineStore& store) {
    store.locked([](QuarantineStore::MapState&) -> bool { throw std::logic_error("a fault of our own"); });
  }
};

}  // namespace corvelin::core

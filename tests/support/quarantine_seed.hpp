#pragma once
// A quarantine.json of a given number of records, written as the service
// writes it, so that a test can start an engine with a map of any size
// without making each change in turn; and the configuration of an engine
// keeping its file in a given directory.
#include <cstddef>
#include <filesystem>
#include <string>

#include <fmt/format.h>

#include "core/config.hpp"
#include "core/defense/quarantine_file.hpp"
#include "support/temp_dir.hpp"

namespace corvelin::testing {

// An engine's configuration with its data (and quarantine file) in `data_dir`.
inline core::Config defense_config(const std::filesystem::path& data_dir, bool auto_defense = true) {
  core::Config config;
  config.service.data_dir = data_dir.string();
  config.auto_defense = auto_defense;
  return config;
}

// The source of the i-th seeded record.
inline std::string seed_source(std::size_t i) { return fmt::format("seed-{}", i); }

// Writes `data_dir`/quarantine.json holding seed_source(0 .. count-1).
inline void seed_quarantine_file(const std::filesystem::path& data_dir, std::size_t count) {
  core::QuarantineMap map;
  for (std::size_t i = 0; i < count; ++i) {
    map.emplace(seed_source(i), core::QuarantineRecord{seed_source(i), WallTime{1700000000, 0}, "seed", "t-seed"});
  }
  write_file(data_dir / "quarantine.json", core::quarantine_map_to_text(map).value());
}

}  // namespace corvelin::testing

#pragma once
// The most the service keeps of each text or list a caller hands it beyond
// the call that brought it (audit entries, quarantine records, baseline
// observations). A request past one is refused whole, so what these hold is
// bounded by their entry counts times these sizes.
#include <cstddef>

namespace corvelin::core {

// A threat's id, and the threat id of a quarantine: kept in DefenseAction
// audit entries and quarantine records. Ids are names, not documents.
inline constexpr std::size_t kMaxIdBytes = 1024;
// A quarantined source (the map's key, compared on every request from a
// remote address); a threat's source may become one. The whole file is
// rewritten on every change, so one huge key would slow every later change.
inline constexpr std::size_t kMaxQuarantineSourceBytes = 1024;
// A quarantine's reason, and a threat's description, which becomes the
// reason when the threat is quarantined: a sentence or a short paragraph.
inline constexpr std::size_t kMaxReasonBytes = 4096;
// An observation's ports_accessed: one entry per port there is. Repeats are
// allowed (the baseline counts entries), but a list longer than every port
// once describes no real activity.
inline constexpr std::size_t kMaxPortsAccessed = 65536;

}  // namespace corvelin::core

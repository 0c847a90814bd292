#pragma once
// The most the service keeps of each text or list a caller hands it beyond
// the call that brought it (audit entries, quarantine records, baseline
// observations), and the most quarantine records kept and the most bytes
// their file may hold. A request past one is refused whole, so what these
// hold is bounded by their entry counts times these sizes.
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
// Sources in the quarantine map. A local network has far fewer hosts worth
// refusing; a new source past it is refused, while those already in the map
// can still be quarantined again and released.
inline constexpr std::size_t kMaxQuarantineEntries = 8192;
// quarantine.json as written (escapes, layout, separators and braces
// counted). The entry count alone does not bound it: a record's caller text
// may be some 6 KiB, and up to six times that once its control characters
// are escaped, so 8,192 of them would make a file of hundreds of MB, which
// every change rewrites and every status reply lists. At 16 MiB (8,192
// records of 2 KiB) a rewrite takes tens of ms and one status reply, never
// larger than the file, fits the default message budget many times over. A
// change that would make the file larger than this is refused; one that
// shrinks it or keeps its size, and every release, is always made. The size
// is counted with each start time at its widest, so that the clock's digits
// never decide.
inline constexpr std::size_t kMaxQuarantineFileBytes = 16 * 1024 * 1024;

}  // namespace corvelin::core

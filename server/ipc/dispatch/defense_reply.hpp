#pragma once
// The defense state as the replies write it (defense.status, and
// threat.report, which embeds it): written from the quarantine map's shared
// records straight into the reply's charged text, never built whole as a
// value, and byte for byte the text a JSON object of it would have (keys
// sorted).
#include <memory>

#include "common/charged_buffer.hpp"
#include "common/json_write.hpp"
#include "core/defense/defense_engine.hpp"
#include "server/ipc/rpc/messages.hpp"

namespace corvelin::ipc {

// Appends {"auto_response":..,"enabled":..,"quarantined":[{"reason":..,
// "source":..,"threat_id":..},...],"quarantined_count":N}, the records in
// the status's order. The room its text needs, and `after` bytes more for
// what follows it, is asked for at once: refused, nothing is written.
void append_defense_status(ChargedBuffer& out, const core::DefenseStatus& status, std::size_t after = 0);

// defense.status's result. It holds the status's list of shared records,
// counted as the reply's; the records themselves are the map's.
std::unique_ptr<const ResultText> defense_status_text(core::DefenseStatus status);

// threat.report's result: {"defense":<status>,"metrics":..,"threat_count":N,
// "threats":[...]}, `threats` and `metrics` as built.
std::unique_ptr<const ResultText> threat_report_text(json::Json threats, json::Json metrics,
                                                     core::DefenseStatus defense);

}  // namespace corvelin::ipc

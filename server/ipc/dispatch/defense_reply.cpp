#include "server/ipc/dispatch/defense_reply.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>
#include <utility>

#include "common/charged_value.hpp"

namespace corvelin::ipc {
namespace {

using json::Json;

constexpr std::string_view kEmptyRecord = R"({"reason":"","source":"","threat_id":""},)";

// What the rest of a reply usually takes after its listing (the envelope's
// end and id, threat.report's counters).
constexpr std::size_t kAfterListing = 1024;

// The text of a status whose texts need no escape, the count at its
// longest, and what follows it: a listing grows the reply once, not by
// doubling (which would hold the old text and the new, twice its size).
std::size_t plain_size(const core::DefenseStatus& status, std::size_t after) {
  std::size_t bytes = sizeof(R"({"auto_response":false,"enabled":false,"quarantined":[],"quarantined_count":)") + 20 +
                      kAfterListing + after;
  for (const auto& record : status.quarantined) {
    bytes += kEmptyRecord.size() + record->reason.size() + record->source.size() + record->threat_id.size();
  }
  return bytes;
}

// The list a status holds (the records are the map's, shared).
std::size_t view_held(const core::DefenseStatus& status) {
  return status.quarantined.capacity() * sizeof(core::QuarantineView::value_type);
}

void append_bool(ChargedBuffer& out, bool value) { out += value ? "true" : "false"; }

void append_count(ChargedBuffer& out, std::size_t count) {
  json::append_compact(out, Json(static_cast<std::uint64_t>(count)));
}

class DefenseStatusText final : public ResultText {
 public:
  explicit DefenseStatusText(core::DefenseStatus status) : status_(std::move(status)) {}
  void write(ChargedBuffer& out) const override { append_defense_status(out, status_); }
  std::size_t memory_held() const override { return view_held(status_); }

 private:
  core::DefenseStatus status_;
};

class ThreatReportText final : public ResultText {
 public:
  ThreatReportText(Json threats, Json metrics, core::DefenseStatus defense)
      : threats_(std::move(threats)), metrics_(std::move(metrics)), defense_(std::move(defense)) {}

  void write(ChargedBuffer& out) const override {
    out += R"({"defense":)";
    // The threats and counters written as compact text take less than
    // their values hold.
    append_defense_status(out, defense_, corvelin::memory_held(threats_) + corvelin::memory_held(metrics_));
    out += R"(,"metrics":)";
    json::append_compact(out, metrics_);
    out += R"(,"threat_count":)";
    append_count(out, threats_.size());
    out += R"(,"threats":)";
    json::append_compact(out, threats_);
    out += '}';
  }
  std::size_t memory_held() const override {
    return corvelin::memory_held(threats_) + corvelin::memory_held(metrics_) + view_held(defense_);
  }

 private:
  Json threats_;
  Json metrics_;
  core::DefenseStatus defense_;
};

}  // namespace

void append_defense_status(ChargedBuffer& out, const core::DefenseStatus& status, std::size_t after) {
  if (!out.reserve(out.size() + plain_size(status, after))) {
    out.refuse();
    return;
  }
  out += R"({"auto_response":)";
  append_bool(out, status.auto_response);
  out += R"(,"enabled":)";
  append_bool(out, status.enabled);
  out += R"(,"quarantined":[)";
  bool first = true;
  for (const auto& record : status.quarantined) {
    // Whatever follows a refusal is dropped with the reply.
    if (out.refused()) return;
    if (!first) out += ',';
    first = false;
    out += R"({"reason":)";
    json::append_string(out, record->reason);
    out += R"(,"source":)";
    json::append_string(out, record->source);
    out += R"(,"threat_id":)";
    json::append_string(out, record->threat_id);
    out += '}';
  }
  out += R"(],"quarantined_count":)";
  append_count(out, status.quarantined.size());
  out += '}';
}

std::unique_ptr<const ResultText> defense_status_text(core::DefenseStatus status) {
  return std::make_unique<const DefenseStatusText>(std::move(status));
}

std::unique_ptr<const ResultText> threat_report_text(Json threats, Json metrics, core::DefenseStatus defense) {
  return std::make_unique<const ThreatReportText>(std::move(threats), std::move(metrics), std::move(defense));
}

}  // namespace corvelin::ipc

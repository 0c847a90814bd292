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

// What a record's text holds beside its three strings: its keys, braces
// and the comma before the next.
constexpr std::size_t kRecordFrame = sizeof(R"({"reason":,"source":,"threat_id":},)") - 1;
// The status's own keys at their longest, with the longest count.
constexpr std::size_t kStatusFrame =
    sizeof(R"({"auto_response":false,"enabled":false,"quarantined":[],"quarantined_count":18446744073709551615})") - 1;
// What the rest of a reply usually takes after its listing (the envelope's
// end and id, threat.report's counters).
constexpr std::size_t kAfterListing = 1024;

// The status's text to the byte (its frame at its longest), and what
// follows it: the room is asked for once, so that the text never grows by
// doubling (which would hold the old text and the new at once), and a
// listing the budget cannot afford is refused before any of it is written.
std::size_t text_size(const core::DefenseStatus& status, std::size_t after) {
  std::size_t bytes = kStatusFrame + kAfterListing + after;
  for (const auto& record : status.quarantined) {
    bytes += kRecordFrame + json::string_text_size(record->reason) + json::string_text_size(record->source) +
             json::string_text_size(record->threat_id);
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
  if (out.refused() || !out.reserve(out.size() + text_size(status, after))) {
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

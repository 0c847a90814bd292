/*
 * Checks that append_defense_status and the result texts built on it write a defense status
 * straight into a ChargedBuffer, byte for byte as the JSON writer writes the same status built as
 * a Json value. status_of turns plain records into a DefenseStatus, as_value gives the reference
 * text and written the streamed one. The last test writes under a MessageBudget to show that a
 * listing is either written whole or refused with nothing of it added.
 */
#include "server/ipc/dispatch/defense_reply.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "common/json_write.hpp"
#include "common/message_budget.hpp"
#include "support/log_capture.hpp"

namespace corvelin::ipc {
namespace {

using json::Json;

// Each record moves into a shared pointer to const, the form DefenseStatus holds its list in.
core::DefenseStatus status_of(std::vector<core::QuarantineRecord> records, bool enabled, bool auto_response) {
  core::DefenseStatus status{enabled, auto_response, {}};
  for (auto& record : records) {
    status.quarantined.push_back(std::make_shared<const core::QuarantineRecord>(std::move(record)));
  }
  return status;
}

// The text the JSON writer gives the status built as a value, as the
// replies were written before.
std::string as_value(const core::DefenseStatus& status) {
  Json entries = Json::array();
  for (const auto& record : status.quarantined) {
    Json entry = Json::object();
    entry["source"] = record->source;
    entry["reason"] = record->reason;
    entry["threat_id"] = record->threat_id;
    entries.push_back(std::move(entry));
  }
  Json out = Json::object();
  out["enabled"] = status.enabled;
  out["auto_response"] = status.auto_response;
  out["quarantined_count"] = status.quarantined.size();
  out["quarantined"] = std::move(entries);
  return json::to_compact(out);
}

// A ChargedBuffer without a guard, so nothing limits what is written.
std::string written(const core::DefenseStatus& status) {
  ChargedBuffer out;
  append_defense_status(out, status);
  return std::string(out.view());
}

TEST(DefenseReplyTest, TheStatusIsWrittenAsTheJsonWriterWritesItsValue) {
  const WallTime at{1700000000, 0};
  // The last case covers empty strings, quotes and backslashes, control bytes, non-ASCII text,
  // invalid UTF-8 and long fields, all of which must escape exactly as the JSON writer escapes
  // them.
  const core::DefenseStatus cases[] = {
      status_of({}, true, true),
      status_of({}, false, false),
      status_of({{"10.0.0.5", at, "manual quarantine", "manual"}}, true, false),
      status_of({{"", at, "", ""},
                 {"a\"b\\c", at, std::string("\x01\x1f\x7f\n\t", 5), "é/ü"},
                 {std::string("bad \xff\xc3 utf-8"), at, std::string(5000, 'r'), std::string(1024, 'i')}},
                false, true),
  };
  for (const auto& status : cases) {
    EXPECT_EQ(written(status), as_value(status));
  }
}

TEST(DefenseReplyTest, AResultTextCountsItsListAndWritesTheStatusInPlace) {
  const WallTime at{1700000000, 0};
  auto status = status_of({{"b", at, "r", "t"}, {"a", at, "r", "t"}}, true, true);
  // The list's capacity times the element size is all the text reports holding, as the records
  // stay shared rather than copied.
  const std::size_t list = status.quarantined.capacity() * sizeof(core::QuarantineView::value_type);
  const std::string expected = as_value(status);
  const auto text = defense_status_text(std::move(status));
  EXPECT_EQ(text->memory_held(), list);
  ChargedBuffer out;
  text->write(out);
  EXPECT_EQ(out.view(), expected);

  const auto report = threat_report_text(Json::array({Json::object({{"id", "t-1"}})}),
                                         Json::object({{"threats", Json::object({{"detected", 1}})}}),
                                         status_of({}, true, false));
  ChargedBuffer report_out;
  report->write(report_out);
  // Keys come out in alphabetical order at every level, the defense object included, with
  // threat_count taken from the threats array.
  EXPECT_EQ(report_out.view(),
            R"({"defense":{"auto_response":false,"enabled":true,"quarantined":[],"quarantined_count":0},)"
            R"("metrics":{"threats":{"detected":1}},"threat_count":1,"threats":[{"id":"t-1"}]})");
}

// The room a listing's text takes, escapes included, is asked for once,
// before anything is written: a listing the budget affords once is written
// whole without growing its text again (growing would hold the old text and
// the new together), and one it cannot afford writes nothing more, its
// text marked refused so that it never goes out.
TEST(DefenseReplyTest, AListingAsksForItsRoomOnceBeforeItIsWritten) {
  const WallTime at{1700000000, 0};
  std::vector<core::QuarantineRecord> records;
  // Each reason is 1000 control bytes, escaped when written, so the text far exceeds the 100,000
  // raw bytes.
  for (int i = 0; i < 100; ++i) records.push_back({std::to_string(i), at, std::string(1000, '\x01'), "t"});
  const auto status = status_of(std::move(records), true, true);
  const std::size_t text = written(status).size();
  ASSERT_GT(text, 600'000u);
  struct Case {
    std::size_t limit;
    bool whole;
  };
  // One budget holds the text with 16 KiB to spare; the other holds only half of it.
  for (const Case c : {Case{text + 16 * 1024, true}, Case{text / 2, false}}) {
    SCOPED_TRACE(c.limit);
    corvelin::testing::LogCapture log("warn");
    MessageBudget budget(c.limit);
    MessageGuard share(budget);
    ChargedBuffer out(&share);
    ASSERT_TRUE(out.append("prefix"));
    append_defense_status(out, status);
    EXPECT_EQ(out.refused(), !c.whole);
    // Six is the prefix's length: a refused listing adds nothing after it.
    EXPECT_EQ(out.size(), c.whole ? 6 + text : 6);
    // The budget is never exceeded, even when the listing is refused.
    EXPECT_LE(budget.held(), budget.limit());
  }
}

}  // namespace
}  // namespace corvelin::ipc

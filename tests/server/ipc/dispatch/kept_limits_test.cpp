// Each text or list a method keeps beyond its call (audit entries,
// quarantine records, the baseline window) is refused one byte or entry past
// its maximum, with nothing of the request kept; at the maximum it is kept.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/kept_limits.hpp"
#include "core/threats/behavioral.hpp"
#include "server/ipc/front/catalogue.hpp"
#include "support/dispatch_fixture.hpp"
#include "support/quarantine_seed.hpp"

namespace corvelin::ipc {
namespace {

using namespace corvelin::ipc::testing;
using corvelin::testing::read_file;

// A Critical threat from 10.0.0.9 that security.respond quarantines; one
// member may be replaced.
std::string threat(std::string_view member = {}, std::string_view value = {}) {
  std::string id = R"("t-7")";
  std::string description = R"("port sweep")";
  if (member == "id") id = value;
  if (member == "description") description = value;
  return fmt::format(R"({{"id":{},"threat_type":{{"IntrusionAttempt":{{"attack_type":"scan","signature":"syn"}}}},)"
                     R"("severity":"Critical","source":"10.0.0.9","target":"corvelin",)"
                     R"("detected_at":[1700000000,0],"description":{},"confidence":0.99}})",
                     id, description);
}

std::string quoted(std::size_t bytes) { return fmt::format(R"("{}")", std::string(bytes, 'x')); }

std::string observation(std::size_t ports) {
  std::string list = "[";
  for (std::size_t i = 0; i < ports; ++i) list += i == 0 ? "80" : ",80";
  return fmt::format(R"({{"connection_rate":1,"traffic_volume":2,"ports_accessed":{}],"timestamp":[1700000000,0]}})",
                     list);
}

struct KeptCase {
  std::string method;
  std::string at_bound;  // params kept whole
  std::string past;      // params one past the bound
  std::string message;   // the -32602 reply's message to `past`
};

class KeptLimitsTest : public DispatchFixture {
 protected:
  // Enforced mode on the Unix socket: the front writes no audit entry of its
  // own, so the entries seen are the methods'.
  std::string invoke(std::string_view method, std::string_view params) {
    return call(request_line(method, params), AuthMode::Enforced);
  }

  // What the service keeps, whole: the audit trail since the last look, the
  // quarantine map, its file and the baseline window's size.
  struct Kept {
    std::vector<std::string> audit;
    std::size_t quarantined = 0;
    std::string file;
    std::size_t window = 0;
  };
  Kept kept() {
    Kept k;
    k.audit = new_audit();
    auto core = *core_->try_read();
    k.quarantined = core->defense().quarantined_count();
    const auto file = dir_.path() / "quarantine.json";
    if (std::filesystem::exists(file)) k.file = read_file(file);
    k.window = (*core->detector().profiler().try_read())->window().size();
    return k;
  }
};

TEST_F(KeptLimitsTest, EachKeptFieldIsRefusedPastItsMaximumAndKeptAtIt) {
  const std::vector<KeptCase> cases = {
      {"security.respond", threat("id", quoted(core::kMaxIdBytes)), threat("id", quoted(core::kMaxIdBytes + 1)),
       "invalid threat: id is longer than 1024 bytes"},
      {"security.respond", threat("description", quoted(core::kMaxReasonBytes)),
       threat("description", quoted(core::kMaxReasonBytes + 1)),
       "invalid threat: description is longer than 4096 bytes"},
      {"response.evaluate", threat("id", quoted(core::kMaxIdBytes)), threat("id", quoted(core::kMaxIdBytes + 1)),
       "invalid threat: id is longer than 1024 bytes"},
      {"defense.quarantine", fmt::format(R"({{"source":"10.0.0.5","reason":{}}})", quoted(core::kMaxReasonBytes)),
       fmt::format(R"({{"source":"10.0.0.5","reason":{}}})", quoted(core::kMaxReasonBytes + 1)),
       "reason is longer than 4096 bytes"},
      {"defense.quarantine", fmt::format(R"({{"source":"10.0.0.6","threat_id":{}}})", quoted(core::kMaxIdBytes)),
       fmt::format(R"({{"source":"10.0.0.6","threat_id":{}}})", quoted(core::kMaxIdBytes + 1)),
       "threat_id is longer than 1024 bytes"},
      {"baseline.observe", observation(core::kMaxPortsAccessed), observation(core::kMaxPortsAccessed + 1),
       "invalid observation: ports_accessed has more than 65536 entries"},
      {"baseline.anomaly", observation(core::kMaxPortsAccessed), observation(core::kMaxPortsAccessed + 1),
       "invalid observation: ports_accessed has more than 65536 entries"},
  };
  for (const auto& c : cases) {
    const Kept before = kept();
    EXPECT_EQ(invoke(c.method, c.past), failure(-32602, c.message)) << c.method;
    const Kept after = kept();
    EXPECT_TRUE(after.audit.empty()) << c.method;
    EXPECT_EQ(after.quarantined, before.quarantined) << c.method;
    EXPECT_EQ(after.file, before.file) << c.method;
    EXPECT_EQ(after.window, before.window) << c.method;

    const std::string reply = invoke(c.method, c.at_bound);
    EXPECT_TRUE(reply.starts_with(R"({"jsonrpc":"2.0","result":)")) << c.method << ": " << reply.substr(0, 200);
  }
  // What was at the bound is kept whole (a threat's description is its
  // quarantine's reason).
  const auto snapshot = (*core_->try_read())->defense().quarantine_snapshot();
  EXPECT_TRUE(snapshot.at("10.0.0.5").reason == std::string(core::kMaxReasonBytes, 'x'));
  EXPECT_TRUE(snapshot.at("10.0.0.6").threat_id == std::string(core::kMaxIdBytes, 'x'));
  EXPECT_TRUE(snapshot.at("10.0.0.9").reason == std::string(core::kMaxReasonBytes, 'x'));
}

// A full quarantine map refuses a new source, by hand or by an automatic
// response, with -32603 naming its maximum: nothing is kept or written, and
// only the response's refusal is audited. Sources already in it can still
// be quarantined again and released.
TEST_F(KeptLimitsTest, AFullQuarantineMapRefusesNewSourcesNamingItsMaximum) {
  corvelin::testing::seed_quarantine_file(dir_.path(), core::kMaxQuarantineEntries);
  rebuild_core(core::Config{}, true);
  const std::string full =
      fmt::format("defense error: quarantine map is full ({} entries)", core::kMaxQuarantineEntries);
  const auto mitigated = [this] { return (*core_->try_read())->metrics().snapshot().threats_mitigated; };
  const Kept before = kept();
  const auto mitigated_before = mitigated();
  ASSERT_EQ(before.quarantined, core::kMaxQuarantineEntries);

  EXPECT_EQ(invoke("defense.quarantine", R"({"source":"10.0.0.5"})"), failure(-32603, full));
  EXPECT_TRUE(kept().audit.empty());
  EXPECT_EQ(invoke("security.respond", threat()), failure(-32603, full));
  const Kept after = kept();
  EXPECT_EQ(after.audit, std::vector<std::string>{fmt::format(
                             R"(Warn DefenseEngine {{"DefenseAction":{{"action":"Quarantine refused: {}","threat_id":"t-7"}}}})",
                             full.substr(std::string_view("defense error: ").size()))});
  EXPECT_EQ(after.quarantined, before.quarantined);
  EXPECT_TRUE(after.file == before.file);
  EXPECT_EQ(mitigated(), mitigated_before);

  EXPECT_EQ(invoke("defense.quarantine", R"({"source":"seed-0","reason":"again"})"),
            R"({"jsonrpc":"2.0","result":{"source":"seed-0","status":"quarantined"},"id":1})");
  EXPECT_EQ(invoke("defense.release", R"({"source":"seed-1"})"),
            R"({"jsonrpc":"2.0","result":{"released":true,"source":"seed-1"},"id":1})");
  EXPECT_EQ(kept().quarantined, core::kMaxQuarantineEntries - 1);
}

// The method gate audits the name of every protected call it lets through
// in permissive mode: a name no method has, past 256 bytes, is answered
// before it and audited nowhere.
TEST_F(KeptLimitsTest, AMethodNamePastItsMaximumIsUnknownAndNeverAudited) {
  const std::string longest(kMaxMethodNameBytes, 'm');
  EXPECT_EQ(call(request_line(longest)), fmt::format(R"({{"jsonrpc":"2.0","error":{{"code":-32601,)"
                                                     R"("message":"unknown method: {}"}},"id":1}})",
                                                     longest));
  EXPECT_EQ(new_audit().size(), 1u);
  const std::string longer(kMaxMethodNameBytes + 1, 'm');
  EXPECT_EQ(call(request_line(longer)), failure(-32601, "method is longer than 256 bytes"));
  EXPECT_TRUE(new_audit().empty());
}

}  // namespace
}  // namespace corvelin::ipc

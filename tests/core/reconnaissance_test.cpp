/*
 * Tests of the reconnaissance engine: a scan reports exactly one node, itself, taking its id and
 * address from the environment, logs around its work, and carries the network boundary that was
 * given at construction. When the engine is switched off, a scan finds nothing, logs nothing of
 * its own, and reads the boundary afresh from the environment. The fixture holds the three
 * environment variables through ScopedEnv and captures every log line at debug level, so each test
 * sets its own values and can check exact line counts. The last tests pin the JSON form that
 * recon_result_to_json writes, including its refusal of times before the epoch.
 */
#include "core/reconnaissance/reconnaissance_engine.hpp"

#include <unistd.h>

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/json_write.hpp"
#include "support/log_capture.hpp"
#include "core/config.hpp"
#include "support/scoped_env.hpp"

namespace corvelin::core {
namespace {

using corvelin::testing::ScopedEnv;

// Makes WallTime ordered by comparing the pair lexicographically, seconds first and nanoseconds
// only on a tie; for example {5, 999'999'999} sorts before {6, 0}.
std::pair<std::int64_t, std::uint32_t> key(WallTime t) { return {t.secs, t.nanos}; }

class ReconnaissanceTest : public ::testing::Test {
 protected:
  // Whether line i ends with "<LEVEL> corvelin_core::reconnaissance: <message>".
  ::testing::AssertionResult line_is(std::size_t i, std::string_view level, std::string_view message) const {
    // Reads the captured lines afresh on every call, so it sees everything logged up to that
    // point.
    const auto lines = logs.lines();
    if (i >= lines.size()) return ::testing::AssertionFailure() << "no line " << i;
    // The level is right-aligned to width 5, so "INFO" is matched as " INFO", the same width as
    // "DEBUG". Matching only the end of the line skips whatever prefix comes before the level.
    const auto tail = fmt::format("{:>5} corvelin_core::reconnaissance: {}\n", level, message);
    if (lines[i].ends_with(tail)) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << lines[i];
  }

  // Each test sets or unsets these before it scans or constructs an engine.
  ScopedEnv id_{"CORVELIN_ID"};
  ScopedEnv address_{"CORVELIN_ADDRESS"};
  ScopedEnv networks_{"CORVELIN_OWNED_NETWORKS"};
  corvelin::testing::LogCapture logs{"debug"};
};

TEST_F(ReconnaissanceTest, ScanReportsTheSelfNodeFromTheEnvironment) {
  struct Case {
    const char* id;
    const char* address;
    std::optional<std::string> expected_id;  // none: the generated form
    std::string expected_address;
  };
  // A nullptr means the variable is unset. A nullopt expected_id means the generated form
  // corvelin-<pid>-<secs>. An empty value is kept as it is, while a value that is not UTF-8 falls
  // back to the same defaults as an unset one.
  const Case cases[] = {
      {nullptr, nullptr, std::nullopt, "127.0.0.1"},
      {"node-7", "10.1.2.3:9750", "node-7", "10.1.2.3:9750"},
      {"", "", "", ""},  // set but empty: taken unchanged
      {"\xff\xfe", "\xc3\x28", std::nullopt, "127.0.0.1"},  // not UTF-8: as if unset
  };
  // One engine serves every case, so the id and address are read from the environment at each
  // scan, not at construction.
  ReconnaissanceEngine engine(NetworkBoundary{}, true);
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << "id " << (c.id ? c.id : "<unset>"));
    id_.set(c.id);
    address_.set(c.address);
    const WallTime before = WallTime::now();
    auto result = engine.scan();
    const WallTime after = WallTime::now();
    ASSERT_TRUE(result.has_value());
    ASSERT_EQ(result->nodes.size(), 1u);
    EXPECT_TRUE(result->edges.empty());
    const auto& node = result->nodes[0];
    if (c.expected_id) {
      EXPECT_EQ(node.id, *c.expected_id);
    } else {
      // The clock may tick between the scan and our reads of it.
      std::vector<std::string> allowed;
      // One candidate id for each second from before to after inclusive; for example, before.secs
      // 100 and after.secs 101 allow the ids ending in -100 and -101.
      for (auto secs = before.secs; secs <= after.secs; ++secs) {
        allowed.push_back(fmt::format("corvelin-{}-{}", ::getpid(), secs));
      }
      EXPECT_NE(std::find(allowed.begin(), allowed.end(), node.id), allowed.end()) << node.id;
    }
    EXPECT_EQ(node.address, c.expected_address);
    EXPECT_EQ(node.node_type, "Corvelin");
    EXPECT_EQ(node.capabilities,
              (std::vector<std::string>{"reconnaissance", "threat-detection", "defense", "observability"}));
    EXPECT_EQ(node.status, NodeStatus::Healthy);
    // Both times must be present and ordered before ≤ last_seen ≤ scan_time ≤ after, so the node
    // is stamped no later than the scan itself.
    ASSERT_TRUE(node.last_seen && result->scan_time);
    EXPECT_LE(key(before), key(*node.last_seen));
    EXPECT_LE(key(*node.last_seen), key(*result->scan_time));
    EXPECT_LE(key(*result->scan_time), key(after));
  }
}

TEST_F(ReconnaissanceTest, ScanLogsAroundTheWorkAndStartStopLog) {
  ReconnaissanceEngine engine(NetworkBoundary{}, true);
  ASSERT_TRUE(engine.start().has_value());
  ASSERT_TRUE(engine.scan().has_value());
  ASSERT_TRUE(engine.stop().has_value());
  // A scan works the same after stop.
  ASSERT_TRUE(engine.scan().has_value());
  // Start and stop each log one DEBUG line, and each scan logs two INFO lines, including the scan
  // made after stop.
  ASSERT_EQ(logs.lines().size(), 6u);
  EXPECT_TRUE(line_is(0, "DEBUG", "Reconnaissance engine starting"));
  EXPECT_TRUE(line_is(1, "INFO", "Starting network reconnaissance scan"));
  EXPECT_TRUE(line_is(2, "INFO", "Reconnaissance scan complete: 1 nodes, 0 connections"));
  EXPECT_TRUE(line_is(3, "DEBUG", "Reconnaissance engine stopping"));
  EXPECT_TRUE(line_is(4, "INFO", "Starting network reconnaissance scan"));
  EXPECT_TRUE(line_is(5, "INFO", "Reconnaissance scan complete: 1 nodes, 0 connections"));
}

TEST_F(ReconnaissanceTest, ScopeIsTheBoundaryReadAtConstruction) {
  // The spaces around the entries are trimmed when the boundary is parsed. The value set after
  // construction must not reach the scan.
  networks_.set(" 10.0.0.0/8 ,192.168.1.0/24");
  ReconnaissanceEngine engine(load_owned_networks(), true);
  networks_.set("172.16.0.0/12");
  auto result = engine.scan();
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->boundary.owned_networks, (std::vector<std::string>{"10.0.0.0/8", "192.168.1.0/24"}));
  auto written = recon_result_to_json(*result);
  ASSERT_TRUE(written.has_value());
  // The compact form writes keys in alphabetical order, which is why excluded comes first.
  EXPECT_EQ(json::to_compact((*written)["scope"]),
            R"({"excluded":[],"managed_systems":[],"owned_networks":["10.0.0.0/8","192.168.1.0/24"]})");
}

TEST_F(ReconnaissanceTest, SwitchedOffFindsNothingSilently) {
  networks_.set("10.0.0.0/8");
  // Switched off, start logs the INFO line "disabled" in place of the DEBUG starting line, and the
  // scan itself logs nothing.
  ReconnaissanceEngine engine(load_owned_networks(), false);
  networks_.set("172.16.0.0/12");
  ASSERT_TRUE(engine.start().has_value());
  auto result = engine.scan();
  ASSERT_TRUE(engine.stop().has_value());
  ASSERT_TRUE(result.has_value());
  EXPECT_TRUE(result->nodes.empty());
  EXPECT_TRUE(result->edges.empty());
  // With no scan time, the JSON holds null for it.
  EXPECT_FALSE(result->scan_time.has_value());
  // Read afresh, unlike a scan that is switched on.
  EXPECT_EQ(result->boundary.owned_networks, std::vector<std::string>{"172.16.0.0/12"});
  ASSERT_EQ(logs.lines().size(), 2u);
  EXPECT_TRUE(line_is(0, "INFO", "Reconnaissance disabled by config"));
  EXPECT_TRUE(line_is(1, "DEBUG", "Reconnaissance engine stopping"));

  auto written = recon_result_to_json(*result);
  ASSERT_TRUE(written.has_value());
  EXPECT_EQ(json::to_compact(*written),
            R"({"nodes":[],"scan_time":null,"scope":{"excluded":[],"managed_systems":[],)"
            R"("owned_networks":["172.16.0.0/12"]},"topology":[]})");
}

TEST_F(ReconnaissanceTest, ScanResultJsonForm) {
  id_.set("corvelin-a");
  address_.unset();
  // The boundary fields are, in order, owned networks, managed systems and excluded; unsetting the
  // address yields 127.0.0.1.
  ReconnaissanceEngine engine(NetworkBoundary{{"10.0.0.0/8"}, {}, {}}, true);
  auto result = engine.scan();
  ASSERT_TRUE(result.has_value());
  // Pin the clock readings so the whole document can be compared.
  result->nodes[0].last_seen = WallTime{1700000000, 5};
  result->scan_time = WallTime{1700000001, 0};
  auto written = recon_result_to_json(*result);
  ASSERT_TRUE(written.has_value());
  EXPECT_EQ(json::to_compact(*written),
            R"({"nodes":[{"address":"127.0.0.1","capabilities":["reconnaissance","threat-detection",)"
            R"("defense","observability"],"id":"corvelin-a","last_seen":{"nanos_since_epoch":5,)"
            R"("secs_since_epoch":1700000000},"node_type":"Corvelin","status":"Healthy"}],)"
            R"("scan_time":{"nanos_since_epoch":0,"secs_since_epoch":1700000001},)"
            R"("scope":{"excluded":[],"managed_systems":[],"owned_networks":["10.0.0.0/8"]},"topology":[]})");
}

TEST_F(ReconnaissanceTest, JsonWritesEveryStatusAndRefusesTimesBeforeTheEpoch) {
  ReconnaissanceResult result;
  const NodeStatus statuses[] = {NodeStatus::Healthy, NodeStatus::Degraded, NodeStatus::Unhealthy,
                                 NodeStatus::Unknown};
  // Each node has no last_seen, so every one must be written as null.
  for (auto status : statuses) result.nodes.push_back({"n", "a", "t", {}, std::nullopt, status});
  result.edges = {{"a", "b", "tcp", ConnectionStatus::Active},
                  {"b", "c", "uds", ConnectionStatus::Idle},
                  {"c", "a", "binrpc", ConnectionStatus::Closed}};
  result.boundary = NetworkBoundary{{"x"}, {"m"}, {"e"}};
  auto written = recon_result_to_json(result);
  ASSERT_TRUE(written.has_value());
  const std::string_view names[] = {"Healthy", "Degraded", "Unhealthy", "Unknown"};
  for (std::size_t i = 0; i < std::size(names); ++i) {
    EXPECT_EQ((*written)["nodes"][i]["status"], names[i]);
    EXPECT_TRUE((*written)["nodes"][i]["last_seen"].is_null());
  }
  EXPECT_EQ(json::to_compact((*written)["topology"]),
            R"([{"from":"a","protocol":"tcp","status":"Active","to":"b"},)"
            R"({"from":"b","protocol":"uds","status":"Idle","to":"c"},)"
            R"({"from":"c","protocol":"binrpc","status":"Closed","to":"a"}])");
  EXPECT_EQ(json::to_compact((*written)["scope"]),
            R"({"excluded":["e"],"managed_systems":["m"],"owned_networks":["x"]})");

  // Each copy carries a single time before the epoch, one on a node and one on the scan. Both are
  // refused with the same message.
  auto early_node = result;
  early_node.nodes[1].last_seen = WallTime{-1, 0};
  auto early_scan = result;
  early_scan.scan_time = WallTime{-100, 0};
  for (const auto* bad : {&early_node, &early_scan}) {
    auto refused = recon_result_to_json(*bad);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().message, "SystemTime must be later than UNIX_EPOCH");
  }
}

}  // namespace
}  // namespace corvelin::core

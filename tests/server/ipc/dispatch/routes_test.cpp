/*
 * Drives the JSON-RPC dispatcher end to end through DispatchFixture. Each test feeds a request
 * line, an auth mode and a connection context to call(), compares the exact reply text, then
 * drains the fixture's audit and log captures. The tests pin the order of checks a request meets:
 * the jsonrpc version first, then source quarantine, then the method gate, then method lookup.
 * They also pin what each stage writes to the warning log and the audit log. quarantine_key is
 * tested alone as the mapping from a peer address to the key that quarantine() stores, and the
 * rest fix the literal results of introspection, auth and health methods, including after
 * rebuild_core swaps in a reconfigured or unstarted core.
 */
#include "server/ipc/dispatch/routes.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "common/json_read.hpp"
#include "common/runtime.hpp"
#include "support/dispatch_fixture.hpp"
#include "server/ipc/front/method_gate.hpp"
#include "server/ipc/front/quarantine_key.hpp"

namespace corvelin::ipc {
namespace {

using namespace corvelin::ipc::testing;
using json::Json;

// Every method name the core advertises, as a compact JSON array of 31 entries. It is spliced
// verbatim into lifecycle.capabilities and twice into capabilities.list, whose count of 31 must
// match it. Being listed does not by itself make a name served: the unknown-method test below
// expects zarn.negotiate to answer -32601.
constexpr std::string_view kMethodTable =
    R"(["health.liveness","health.readiness","health.check","security.scan","security.detect",)"
    R"("security.advisory","security.respond","security.metrics","security.audit_log","baseline.observe",)"
    R"("baseline.query","baseline.anomaly","baseline.reset","defense.status","defense.quarantine",)"
    R"("defense.release","response.evaluate","method_gate.status","threat.report","lifecycle.state",)"
    R"("lifecycle.status","lifecycle.capabilities","capabilities.list","capability.list","identity.get",)"
    R"("auth.check","auth.mode","auth.peer_info","metadata.analyze","zarn.negotiate","zarn.capabilities"])";

using DispatchTest = DispatchFixture;

// The peer is quarantined and the method exists, yet each malformed version gets -32600. The
// versions are one with a trailing space, a bare 2, 1.0 and an empty string. The id is an object
// and must come back unchanged inside the error.
TEST_F(DispatchTest, TheVersionCheckComesFirstAndEchoesTheId) {
  quarantine("10.0.0.5");
  const auto ctx = remote("10.0.0.5:41000");
  for (const char* version : {"2.0 ", "2", "1.0", ""}) {
    const auto line = fmt::format(R"({{"jsonrpc":"{}","method":"identity.get","id":{{"k":[1]}}}})", version);
    EXPECT_EQ(call(line, AuthMode::Enforced, ctx),
              R"({"jsonrpc":"2.0","error":{"code":-32600,"message":"jsonrpc field must be \"2.0\""},"id":{"k":[1]}})")
        << version;
  }
  // Nothing is written at all, which shows the version is rejected before the quarantine check or
  // the gate can log or audit.
  EXPECT_TRUE(new_audit().empty());
  EXPECT_TRUE(log_.lines().empty());
}

TEST_F(DispatchTest, UnknownNamesAreAnsweredAfterTheFrontWithANullIdForNotifications) {
  EXPECT_EQ(call(request_line("nope")), failure(-32601, "unknown method: nope"));
  // Public by name or prefix, but nothing serves them.
  for (const char* method : {"health", "health.status", "zarn.info", "zarn.negotiate"}) {
    // This is a remote peer in enforced mode with no token. These names pass the gate as public,
    // by the exact name health or the health. and zarn. prefixes, so the reply is the lookup's
    // -32601 rather than a permission denial.
    EXPECT_EQ(call(request_line(method), AuthMode::Enforced, remote("203.0.113.9:1")),
              failure(-32601, fmt::format("unknown method: {}", method)));
  }
  // A request without an id is still answered in full, with id null.
  EXPECT_EQ(call(R"({"jsonrpc":"2.0","method":"health.liveness"})"),
            R"({"jsonrpc":"2.0","result":{"status":"alive"},"id":null})");
}

// The key drops the port and the IPv6 brackets. It turns an IPv4-mapped IPv6 address, in dotted or
// hex form, into plain IPv4 and keeps a zone suffix. Text with no port, including unknown, passes
// through unchanged. An unclosed bracket loses only the bracket.
TEST(QuarantineKey, IsThePeersAddressWithoutBracketsOrPort) {
  const std::pair<const char*, const char*> cases[] = {
      {"10.0.0.5:41000", "10.0.0.5"},
      {"10.0.0.5", "10.0.0.5"},
      {"unknown", "unknown"},
      {"[2001:db8::7]:5000", "2001:db8::7"},
      {"[::1]:80", "::1"},
      {"[::ffff:10.0.0.1]:5000", "10.0.0.1"},
      {"[::ffff:a00:1]:5000", "10.0.0.1"},
      {"[fe80::1%eth0]:22", "fe80::1%eth0"},
      {"[2001:db8::7", "2001:db8::7"},
  };
  for (const auto& [source, key] : cases) EXPECT_EQ(quarantine_key(source), key) << source;
}

// One quarantine scenario: the key handed to quarantine(), the peer address the request comes
// from, the method called and whether the dispatcher must refuse it.
struct QuarantineCase {
  const char* quarantined;
  const char* source;
  const char* method;
  bool refused;
};

// Every case runs in permissive mode so the gate never refuses, which means any refusal must come
// from the quarantine check. The refusal text and the audit origin quote the full peer address,
// port included, although the match is made on its key. auth.mode is refused despite being public,
// so health methods are the only exemption.
TEST_F(DispatchTest, AQuarantinedSourceIsRefusedExceptForHealthMethods) {
  const QuarantineCase cases[] = {
      {"10.0.0.5", "10.0.0.5:41000", "identity.get", true},
      {"10.0.0.5", "10.0.0.5:41000", "nope", true},  // refused before the method is looked up
      {"10.0.0.5", "10.0.0.5:41000", "health.liveness", false},
      {"10.0.0.5", "10.0.0.6:41000", "identity.get", false},
      {"10.0.0.5:41000", "10.0.0.5:41000", "identity.get", false},  // the host is the key, not host:port
      {"2001:db8::1", "[2001:db8::1]:5000", "identity.get", true},
      {"2001:db8::1", "[2001:db8::2]:5000", "identity.get", false},
      {"[2001", "[2001:db8::1]:5000", "identity.get", false},  // no longer one key for every IPv6 peer
      {"[", "[::ffff:10.0.0.1]:5000", "identity.get", false},
      {"10.0.0.1", "[::ffff:10.0.0.1]:5000", "identity.get", true},
      {"unknown", "unknown", "auth.mode", true},
  };
  for (const auto& c : cases) {
    quarantine(c.quarantined);
    const std::string reply = call(request_line(c.method), AuthMode::Permissive, remote(c.source));
    if (c.refused) {
      // A refusal writes exactly one WARN under the dispatch target and one Warn MethodGate audit
      // entry whose origin is quarantined: followed by the source.
      EXPECT_EQ(reply, failure(-32001, fmt::format("source '{}' is quarantined", c.source))) << c.source;
      EXPECT_EQ(warnings("corvelin::ipc::dispatch"),
                std::vector<std::string>{
                    fmt::format("Rejecting request from quarantined source method={} source={}", c.method, c.source)});
      EXPECT_EQ(new_audit(), std::vector<std::string>{fmt::format(
                                 R"(Warn MethodGate {{"GateRejection":{{"method":"{}","origin":"quarantined:{}"}}}})",
                                 c.method, c.source)});
    } else {
      // When not refused, the reply only has to avoid mentioning quarantine, and no dispatch
      // warning may be logged.
      EXPECT_EQ(reply.find("quarantined"), std::string::npos) << c.source << " " << reply;
      EXPECT_TRUE(warnings("corvelin::ipc::dispatch").empty());
      // This drains whatever the call audited, so that the next case's exact audit comparison
      // starts from nothing.
      new_audit();
    }
    // Undo this case's quarantine and clear the log so neither leaks into the next case, whose key
    // may differ.
    release(c.quarantined);
    log_.clear();
  }
}

TEST_F(DispatchTest, UnixAndLoopbackConnectionsCarryNoSourceAndAreNeverQuarantined) {
  quarantine("127.0.0.1");
  EXPECT_EQ(call(request_line("auth.mode"), AuthMode::Enforced, local(ConnectionOrigin::Loopback)),
            success(R"({"mode":"enforced"})"));
}

// One gate scenario: the connection's origin, the server's auth mode, the token sent in params,
// whether the reply is a permission denial, and what the gate must log and audit.
struct GateCase {
  ConnectionOrigin origin;
  AuthMode mode;
  const char* token;  // params._auth.token, or none
  bool refused;
  const char* warning;  // the gate's WARN message, or none
  const char* audit;    // the one audit entry, or none
};

// security.nonexistent is public by neither name nor prefix, so it always reaches the gate's token
// check, and when let through it fails as unknown. Remote calls without a valid token are refused
// and audited as Warn in enforced mode. In permissive mode they are allowed with a WARN and an
// Info entry. Unix and loopback callers bypass the check, though permissive mode still writes an
// Info entry when they send no token.
TEST_F(DispatchTest, TheGateRefusesOrWarnsOnlyForUnauthenticatedRemoteCallsToProtectedMethods) {
  constexpr const char* kRejected = "method gate: REJECTED unauthenticated remote call to protected method";
  constexpr const char* kAllowing =
      "method gate: unauthenticated remote call to protected method (permissive — allowing)";
  using enum ConnectionOrigin;
  const GateCase cases[] = {
      {Remote, AuthMode::Enforced, nullptr, true, kRejected,
       R"(Warn MethodGate {"GateRejection":{"method":"security.nonexistent","origin":"Remote"}})"},
      {Remote, AuthMode::Enforced, kWrongToken, true, kRejected,
       R"(Warn MethodGate {"GateRejection":{"method":"security.nonexistent","origin":"Remote"}})"},
      {Remote, AuthMode::Enforced, kToken, false, nullptr, nullptr},
      {Remote, AuthMode::Permissive, nullptr, false, kAllowing,
       R"(Info MethodGate {"GatePermissiveAllow":{"method":"security.nonexistent","origin":"Remote"}})"},
      {Remote, AuthMode::Permissive, kWrongToken, false, kAllowing,
       R"(Info MethodGate {"GatePermissiveAllow":{"method":"security.nonexistent","origin":"Remote"}})"},
      {Remote, AuthMode::Permissive, kToken, false, nullptr, nullptr},
      {Unix, AuthMode::Enforced, nullptr, false, nullptr, nullptr},
      {Unix, AuthMode::Permissive, nullptr, false, nullptr,
       R"(Info MethodGate {"GatePermissiveAllow":{"method":"security.nonexistent","origin":"Unix"}})"},
      {Unix, AuthMode::Permissive, kToken, false, nullptr, nullptr},
      {Loopback, AuthMode::Enforced, kWrongToken, false, nullptr, nullptr},
      {Loopback, AuthMode::Permissive, nullptr, false, nullptr,
       R"(Info MethodGate {"GatePermissiveAllow":{"method":"security.nonexistent","origin":"Loopback"}})"},
      {Loopback, AuthMode::Permissive, kToken, false, nullptr, nullptr},
  };
  for (const auto& c : cases) {
    ConnectionContext ctx = local(c.origin);
    // Only remote contexts carry an address; local() leaves the source empty for Unix and
    // loopback.
    if (c.origin == Remote) ctx.source = "203.0.113.9:4000";
    // With no token the params stay empty rather than being sent as an _auth object without a
    // token.
    const std::string params = c.token ? fmt::format(R"({{"_auth":{{"token":"{}"}}}})", c.token) : "";
    const std::string label =
        fmt::format("{} {} {}", origin_name(c.origin), auth_mode_name(c.mode), c.token ? c.token : "-");

    const std::string reply = call(request_line("security.nonexistent", params), c.mode, ctx);
    EXPECT_EQ(reply, c.refused ? failure(-32001,
                                         "permission denied: method 'security.nonexistent' requires a capability token")
                               : failure(-32601, "unknown method: security.nonexistent"))
        << label;
    // The expected warning text always names origin Remote, because only the remote cases expect a
    // warning.
    const auto expected_warnings =
        c.warning ? std::vector<std::string>{fmt::format("{} method=security.nonexistent origin=Remote", c.warning)}
                  : std::vector<std::string>{};
    EXPECT_EQ(warnings("corvelin::ipc::method_gate"), expected_warnings) << label;
    const auto expected_audit = c.audit ? std::vector<std::string>{c.audit} : std::vector<std::string>{};
    EXPECT_EQ(new_audit(), expected_audit) << label;
    // Neither the valid nor the wrong token may appear in any captured log line, whatever the
    // outcome of the case.
    for (const auto& line : log_.lines()) {
      EXPECT_EQ(line.find(kToken), std::string::npos) << line;
      EXPECT_EQ(line.find(kWrongToken), std::string::npos) << line;
    }
    // The log is cleared per case so each case's warning comparison sees only its own lines.
    log_.clear();
  }
}

// Public methods, by exact name or by the health. and zarn. prefixes, must return a result to a
// tokenless remote peer in enforced mode. They must write no audit entry and no log line.
TEST_F(DispatchTest, PublicMethodsPassTheEnforcedGateFromRemotePeers) {
  for (const char* method :
       {"method_gate.status", "identity.get", "auth.check", "zarn.capabilities", "health.liveness"}) {
    const std::string reply = call(request_line(method), AuthMode::Enforced, remote("203.0.113.9:4000"));
    EXPECT_TRUE(reply.starts_with(R"({"jsonrpc":"2.0","result":)")) << method << " " << reply;
  }
  EXPECT_TRUE(new_audit().empty());
  EXPECT_TRUE(log_.lines().empty());
}

// auth.check reports whether the effective token verifies, and auth.peer_info reports only whether
// one was found. A token is found only as a string under an _auth object in object params. An
// empty string is found but fails, while array params, a string _auth or a numeric token count as
// none.
TEST_F(DispatchTest, AuthMethodsReportTheEffectiveToken) {
  const auto unix_ctx = local(ConnectionOrigin::Unix);
  ConnectionContext with_session_token = unix_ctx;
  with_session_token.token = "zarn:abc";
  const std::string valid = fmt::format(R"({{"_auth":{{"token":"{}"}}}})", kToken);
  // ctx points at one of the two contexts above, both of which outlive the cases array.
  struct Case {
    const char* label;
    std::string params;
    const ConnectionContext* ctx;
    const char* check;
    const char* peer;
  };
  const Case cases[] = {
      {"none", "", &unix_ctx, R"({"authenticated":false,"mode":"permissive"})",
       R"({"has_token":false,"origin":"Unix"})"},
      {"valid params", valid, &unix_ctx, R"({"authenticated":true,"mode":"permissive"})",
       R"({"has_token":true,"origin":"Unix"})"},
      {"empty params", R"({"_auth":{"token":""}})", &unix_ctx, R"({"authenticated":false,"mode":"permissive"})",
       R"({"has_token":true,"origin":"Unix"})"},
      {"params array", fmt::format(R"([{{"_auth":{{"token":"{}"}}}}])", kToken), &unix_ctx,
       R"({"authenticated":false,"mode":"permissive"})", R"({"has_token":false,"origin":"Unix"})"},
      {"_auth string", fmt::format(R"({{"_auth":"{}"}})", kToken), &unix_ctx,
       R"({"authenticated":false,"mode":"permissive"})", R"({"has_token":false,"origin":"Unix"})"},
      {"token number", R"({"_auth":{"token":5}})", &unix_ctx, R"({"authenticated":false,"mode":"permissive"})",
       R"({"has_token":false,"origin":"Unix"})"},
      // The connection's token is taken first; no session registry, so it does not verify.
      {"session token", valid, &with_session_token, R"({"authenticated":false,"mode":"permissive"})",
       R"({"has_token":true,"origin":"Unix"})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(call(request_line("auth.check", c.params), AuthMode::Permissive, *c.ctx), success(c.check)) << c.label;
    EXPECT_EQ(call(request_line("auth.peer_info", c.params), AuthMode::Permissive, *c.ctx), success(c.peer)) << c.label;
  }
}

// The verifier accepts kToken statically and asks the callback about session tokens. The callback
// reads registered by reference, so flipping it between calls shows the session is checked on each
// request rather than remembered. The connection token zarn:abc reaches the callback as the id
// abc.
TEST_F(DispatchTest, ASessionTokenAuthenticatesWhileItsSessionIsRegistered) {
  bool registered = true;
  services_.verifier = std::make_shared<const TokenVerifier>(
      std::vector<std::string>{kToken},
      [&registered](std::string id) -> Task<bool> { co_return registered&& id == "abc"; });
  ConnectionContext ctx = remote("203.0.113.9:4000");
  ctx.token = "zarn:abc";
  // While the session is registered its token satisfies the enforced gate, so the protected method
  // gets the lookup's -32601 instead of a denial.
  EXPECT_EQ(call(request_line("security.nonexistent"), AuthMode::Enforced, ctx),
            failure(-32601, "unknown method: security.nonexistent"));
  EXPECT_EQ(call(request_line("auth.check"), AuthMode::Enforced, ctx),
            success(R"({"authenticated":true,"mode":"enforced"})"));
  // Once unregistered, the same connection fails both auth.check and the gate.
  registered = false;
  EXPECT_EQ(call(request_line("auth.check"), AuthMode::Enforced, ctx),
            success(R"({"authenticated":false,"mode":"enforced"})"));
  EXPECT_EQ(call(request_line("security.nonexistent"), AuthMode::Enforced, ctx),
            failure(-32001, "permission denied: method 'security.nonexistent' requires a capability token"));
  // The session id must never reach a log line.
  for (const auto& line : log_.lines()) EXPECT_EQ(line.find("abc"), std::string::npos) << line;
}

// call() without a mode runs permissive, which is why auth.mode and method_gate.status report
// permissive in the table below.
TEST_F(DispatchTest, IntrospectionMethodsAnswerTheirFixedResults) {
  const std::string identity_members =
      R"("protocol":["jsonrpc-2.0","binrpc"],"protocol_negotiation":"G65","transport":["uds","tcp"],"vantyl":"corvelin","version":"0.2.18")";
  // The {0} argument is used twice, so the method table fills both the capabilities and the
  // methods members.
  const std::string capabilities = fmt::format(
      R"({{"capabilities":{0},"consumed_capabilities":["zarn.server.verify","lineage.verify","lineage.list",)"
      R"("capabilities.list","federation.broadcast","discovery.find_by_capability","gossip.inject","gossip.query"],)"
      R"("count":31,"methods":{0},"protocol":["jsonrpc-2.0","binrpc"],"protocol_negotiation":"G65",)"
      R"("provided_capabilities":[)"
      R"({{"methods":["scan","detect","respond","metrics","audit_log","advisory"],"type":"security"}},)"
      R"({{"methods":["liveness","readiness","check"],"type":"health"}},)"
      R"({{"methods":["status","quarantine","release"],"type":"defense"}},)"
      R"({{"methods":["observe","query","anomaly","reset"],"type":"baseline"}},)"
      R"({{"methods":["evaluate"],"type":"response"}},{{"methods":["report"],"type":"threat"}},)"
      R"({{"methods":["status"],"type":"method_gate"}},{{"methods":["check","mode","peer_info"],"type":"auth"}},)"
      R"({{"methods":["analyze"],"type":"metadata"}},{{"methods":["state","status","capabilities"],"type":"lifecycle"}},)"
      R"({{"methods":["negotiate","capabilities"],"type":"zarn"}}],)"
      R"("transport":["uds","tcp"],"vantyl":"corvelin","version":"0.2.18"}})",
      kMethodTable);
  const std::string gate_status =
      R"({"mode":"permissive","origin_trust":{"loopback":"bypass","remote":"token_required","unix":"bypass"},)"
      R"("public_methods":["health","identity.get","capabilities.list","capability.list","lifecycle.state",)"
      R"("lifecycle.status","lifecycle.capabilities","auth.check","auth.mode","auth.peer_info","method_gate.status",)"
      R"("baseline.query","baseline.anomaly","security.advisory"],"public_prefixes":["health.","zarn."],)"
      R"("token_extraction":"_auth.token","zarn_elevation":true})";
  const std::pair<const char*, std::string> cases[] = {
      {"health.liveness", R"({"status":"alive"})"},
      {"health.readiness", R"({"ready":true,"state":"running"})"},
      {"lifecycle.state", R"({"state":"running"})"},
      {"lifecycle.status", R"({"status":"running","vantyl":"corvelin","version":"0.2.18"})"},
      {"lifecycle.capabilities", fmt::format(R"({{"capabilities":{}}})", kMethodTable)},
      {"auth.mode", R"({"mode":"permissive"})"},
      {"method_gate.status", gate_status},
      {"identity.get", R"({"domain":"security","license":"Apache-2.0",)" + identity_members + "}"},
      {"capabilities.list", capabilities},
      {"capability.list", capabilities},
      {"zarn.capabilities",
       R"({"bond_types":["Covalent","Metallic","Ionic"],"ciphers":["chacha20-poly1305","null"],"fallback":"null",)"
       R"("handshake":"zarn.negotiate","key_derivation":"hkdf-sha256","phase":3,"preferred":"chacha20-poly1305",)"
       R"("protocol":"zarn-v1","version":"1.0"})"},
  };
  for (const auto& [method, result] : cases) EXPECT_EQ(call(request_line(method)), success(result)) << method;
  // Enforced mode changes only the leading mode member. The expected text swaps the permissive
  // prefix for the enforced one and keeps the rest of gate_status unchanged.
  EXPECT_EQ(call(request_line("method_gate.status"), AuthMode::Enforced),
            success(R"({"mode":"enforced")" + gate_status.substr(std::string_view(R"({"mode":"permissive")").size())));
  // Introspection writes no audit entries in either mode.
  EXPECT_TRUE(new_audit().empty());
}

TEST_F(DispatchTest, HealthCheckReportsTheRunningCore) {
  // With the default config the core is up and ready and reports Healthy overall, even though the
  // lineage verifier dependency is Unhealthy for lack of a lineage_id. Dependencies are matched by
  // substring rather than as whole text.
  const Json report = result_of("health.check");
  EXPECT_EQ(report.at("name"), "Corvelin");
  EXPECT_EQ(report.at("version"), "0.2.18");
  EXPECT_EQ(report.at("status"), "Healthy");
  EXPECT_EQ(report.at("liveness"), true);
  EXPECT_EQ(report.at("readiness"), true);
  const auto deps = json::to_compact(report.at("dependencies"));
  EXPECT_NE(deps.find(R"("name":"lineage-verifier","status":{"Unhealthy":{"reason":"no lineage_id configured"}})"),
            std::string::npos)
      << deps;
  EXPECT_NE(deps.find(R"("name":"security-observer","status":"Healthy")"), std::string::npos) << deps;
}

TEST_F(DispatchTest, HealthAndLifecycleFollowACoreThatIsNotRunning) {
  // The false argument leaves the rebuilt core unstarted, so it stays in the created state.
  rebuild_core(core::Config{}, false);
  EXPECT_EQ(call(request_line("health.readiness")), success(R"({"ready":false,"state":"created"})"));
  EXPECT_EQ(call(request_line("lifecycle.status")),
            success(R"({"status":"created","vantyl":"corvelin","version":"0.2.18"})"));
  const Json report = result_of("health.check");
  EXPECT_EQ(json::to_compact(report.at("status")), R"({"Unhealthy":{"reason":"state: created"}})");
  EXPECT_EQ(report.at("readiness"), false);
  // Both dependencies are still listed when the core is not running.
  EXPECT_EQ(report.at("dependencies").size(), 2u);
}

TEST_F(DispatchTest, HealthCheckIsDegradedWithTheObserverOff) {
  // With observability off, only the observer is false in the Degraded reason, and the
  // security-observer dependency reports disabled by config.
  core::Config config;
  config.observability = false;
  rebuild_core(config, true);
  const Json report = result_of("health.check");
  EXPECT_EQ(json::to_compact(report.at("status")),
            R"({"Degraded":{"reason":"recon:true detector:true defense:true observer:false"}})");
  EXPECT_NE(json::to_compact(report.at("dependencies"))
                .find(R"("name":"security-observer","status":{"Unhealthy":{"reason":"disabled by config"}})"),
            std::string::npos);
}

}  // namespace
}  // namespace corvelin::ipc

/*
 * Tests admit, the gate a call passes before dispatch. Given a method, an optional jsonrpc version
 * and the connection's context, it yields either a CallerStanding or a refusal with a code and a
 * message. SetUp installs a verifier that accepts only the id "live". admit_text renders either
 * outcome as one line, so each case compares a single string. The cases cover per-method token
 * requirements in enforced mode, local origins, quarantined sources, the version check, a missing
 * verifier, and a limit on refusal audit entries that keeps other entries in a small log.
 */
#include "server/ipc/front/call_front.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/observability/refusal_limit.hpp"
#include "support/dispatch_fixture.hpp"

namespace corvelin::ipc {
namespace {

using namespace corvelin::ipc::testing;

// The front as a protocol without params or a version field meets it: only
// the connection's token, its source and its mode decide.
class CallFrontTest : public DispatchFixture {
 protected:
  void SetUp() override {
    DispatchFixture::SetUp();
    // The callback decides validity by id alone: "zarn:live" verifies and "zarn:gone" does not.
    services_.verifier = std::make_shared<const TokenVerifier>(
        std::vector<std::string>{kToken}, [](std::string id) -> Task<bool> { co_return id == "live"; });
  }

  // "admitted <origin> <mode> token=<bool> authenticated=<bool>" or "refused <code> <message>".
  std::string admit_text(std::string_view method, const ConnectionContext& ctx,
                         std::optional<std::string_view> jsonrpc = std::nullopt) {
    // Params are null, so only the method, the version and the connection decide the outcome.
    auto outcome = runner_.run(admit(services(), FrontCall{method, nullptr, jsonrpc}, ctx));
    if (!outcome) return fmt::format("refused {} {}", outcome.error().code, outcome.error().message);
    const CallerStanding& s = *outcome;
    return fmt::format("admitted {} {} token={} authenticated={}", origin_name(s.origin), auth_mode_name(s.mode),
                       s.has_token, s.authenticated);
  }
};

TEST_F(CallFrontTest, AdmitsOrRefusesACallWithoutParamsByItsConnectionAlone) {
  quarantine("10.0.0.5");
  struct Case {
    ConnectionOrigin origin;
    const char* source;  // or none
    AuthMode mode;
    const char* token;  // the connection's, or none
    const char* method;
    const char* outcome;
  };
  using enum ConnectionOrigin;
  constexpr auto kEnforced = AuthMode::Enforced;
  constexpr auto kPermissive = AuthMode::Permissive;
  // A Remote caller in enforced mode without a token is refused security.detect but admitted to
  // identity.get. Loopback with a failing token is admitted, with token=true and
  // authenticated=false.
  const Case cases[] = {
      {Remote, "203.0.113.9:1", kEnforced, nullptr, "security.detect",
       "refused -32001 permission denied: method 'security.detect' requires a capability token"},
      {Remote, "203.0.113.9:1", kEnforced, nullptr, "identity.get",
       "admitted Remote enforced token=false authenticated=false"},
      {Remote, "203.0.113.9:1", kEnforced, "zarn:live", "security.detect",
       "admitted Remote enforced token=true authenticated=true"},
      {Remote, "203.0.113.9:1", kEnforced, "zarn:gone", "defense.status",
       "refused -32001 permission denied: method 'defense.status' requires a capability token"},
      {Remote, "203.0.113.9:1", kPermissive, nullptr, "security.metrics",
       "admitted Remote permissive token=false authenticated=false"},
      {Unix, nullptr, kEnforced, nullptr, "defense.status", "admitted Unix enforced token=false authenticated=false"},
      {Loopback, nullptr, kEnforced, "zarn:gone", "security.detect",
       "admitted Loopback enforced token=true authenticated=false"},
      {Remote, "10.0.0.5:7", kEnforced, nullptr, "health.check",
       "admitted Remote enforced token=false authenticated=false"},
      {Remote, "10.0.0.5:7", kPermissive, "zarn:live", "identity.get",
       "refused -32001 source '10.0.0.5:7' is quarantined"},
  };
  for (const auto& c : cases) {
    // local() supplies the base context; source, token and mode are then set from the case.
    ConnectionContext ctx = local(c.origin);
    if (c.source) ctx.source = c.source;
    if (c.token) ctx.token = c.token;
    ctx.mode = c.mode;
    EXPECT_EQ(admit_text(c.method, ctx), c.outcome)
        << origin_name(c.origin) << " " << auth_mode_name(c.mode) << " " << (c.token ? c.token : "-") << " "
        << c.method;
  }
}

TEST_F(CallFrontTest, OnlyAVersionGivenIsChecked) {
  const ConnectionContext ctx = local(ConnectionOrigin::Unix);
  // A version other than "2.0" is refused with -32600; no version at all passes.
  EXPECT_EQ(admit_text("auth.mode", ctx, "1.0"), R"(refused -32600 jsonrpc field must be "2.0")");
  EXPECT_EQ(admit_text("auth.mode", ctx, "2.0"), "admitted Unix permissive token=false authenticated=false");
  EXPECT_EQ(admit_text("auth.mode", ctx), "admitted Unix permissive token=false authenticated=false");
}

TEST_F(CallFrontTest, WithoutAVerifierNoTokenVerifies) {
  // With no verifier, even a token the callback would accept leaves an enforced Remote call
  // refused.
  services_.verifier = nullptr;
  ConnectionContext ctx = remote("203.0.113.9:1");
  ctx.token = "zarn:live";
  ctx.mode = AuthMode::Enforced;
  EXPECT_EQ(admit_text("security.detect", ctx),
            "refused -32001 permission denied: method 'security.detect' requires a capability token");
}

TEST_F(CallFrontTest, AFloodOfRefusalsCannotPushOtherEntriesOutOfTheLog) {
  core::Config config;
  // 120 refusals would push the defense entry out of 64 places; 3 a second
  // of each source leave it there even when a slow run spans a few seconds.
  config.audit_log_capacity = 64;
  // At 3 refusal entries a second per source, 60 refusals from each of two sources stay well under
  // 64 places across a few seconds.
  config.bounds.audit_refusal_rate = 3;
  rebuild_core(config, true);
  quarantine("10.0.0.5");
  ConnectionContext gated = remote("203.0.113.9:1");
  gated.mode = AuthMode::Enforced;
  const ConnectionContext quarantined = remote("10.0.0.5:7");
  // The current second on the refusal clock, so the upper bound below can allow one fresh
  // allowance per second the loop spans.
  const auto second = [] {
    return std::chrono::floor<std::chrono::seconds>(core::RefusalClock::now().time_since_epoch()).count();
  };
  const auto first_second = second();
  for (int i = 0; i < 60; ++i) {
    // A new connection (a new port) each time: the allowance is the address's.
    gated.source = fmt::format("203.0.113.9:{}", 2000 + i);
    EXPECT_TRUE(admit_text("security.detect", gated).starts_with("refused -32001")) << i;
    EXPECT_TRUE(admit_text("identity.get", quarantined).starts_with("refused -32001")) << i;
    // The defense entry is recorded partway through, so later refusals would push it out if they
    // were not limited.
    if (i == 10) {
      (*core_->try_read())->audit_log()->record_audit_event(core::audit_events::DefenseAction("t-9", "Quarantine(x)"),
                                                            core::AuditSeverity::Warn,
                                                            core::AuditCategory::DefenseEngine);
    }
  }
  // Each second the loop reached renews a source's allowance.
  const auto seconds = second() - first_second + 1;
  const std::vector<std::string> entries = new_audit();
  const auto count = [&](std::string_view part) {
    return std::count_if(entries.begin(), entries.end(),
                         [&](const std::string& e) { return e.find(part) != std::string::npos; });
  };
  for (const std::string_view origin : {R"("origin":"Remote")", R"("origin":"quarantined:10.0.0.5:7")"}) {
    // Each source gets at least its first 3 entries and at most 3 per second spanned.
    EXPECT_GE(count(origin), 3) << origin;
    EXPECT_LE(count(origin), 3 * seconds) << origin << "\n" << fmt::format("{}", fmt::join(entries, "\n"));
  }
  EXPECT_EQ(count("Quarantine(x)"), 1);
  // Every refusal still has its reply, and its log lines are limited as before.
  EXPECT_EQ(admit_text("security.detect", gated),
            "refused -32001 permission denied: method 'security.detect' requires a capability token");
}

}  // namespace
}  // namespace corvelin::ipc

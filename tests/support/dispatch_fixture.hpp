#pragma once
// A started core with a temporary data directory, a token verifier that
// knows one token, and calls through the whole dispatcher front: the common
// ground of the method tests. Replies come back as their exact text.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/json_read.hpp"
#include "common/runtime.hpp"
#include "server/ipc/dispatch/routes.hpp"
#include "server/ipc/front/method_gate.hpp"
#include "server/ipc/front/services.hpp"
#include "support/started_core.hpp"
#include "support/log_capture.hpp"
#include "support/task_runner.hpp"
#include "support/temp_dir.hpp"

namespace corvelin::ipc::testing {

using corvelin::testing::LogCapture;
using corvelin::testing::TempDir;
using json::Json;

inline constexpr const char* kToken = "s3cret-capability";
inline constexpr const char* kWrongToken = "n0t-the-token";

inline std::string request_line(std::string_view method, std::string_view params = {}) {
  if (params.empty()) return fmt::format(R"({{"jsonrpc":"2.0","method":"{}","id":1}})", method);
  return fmt::format(R"({{"jsonrpc":"2.0","method":"{}","params":{},"id":1}})", method, params);
}

inline std::string success(std::string_view result) {
  return fmt::format(R"({{"jsonrpc":"2.0","result":{},"id":1}})", result);
}

inline std::string failure(int code, std::string_view message) {
  return fmt::format(R"({{"jsonrpc":"2.0","error":{{"code":{},"message":"{}"}},"id":1}})", code, message);
}

inline ConnectionContext remote(std::string source) {
  ConnectionContext ctx;
  ctx.source = std::move(source);
  ctx.origin = ConnectionOrigin::Remote;
  return ctx;
}

inline ConnectionContext local(ConnectionOrigin origin) {
  ConnectionContext ctx;
  ctx.origin = origin;
  return ctx;
}

class DispatchFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    services_.verifier = std::make_shared<const TokenVerifier>(std::vector<std::string>{kToken});
    core::Config config;
    rebuild_core(config, true);
  }

  void rebuild_core(core::Config config, bool start) {
    if (start) {
      auto started = started_core(runner_, std::move(config), dir_.path());
      ASSERT_TRUE(started.has_value()) << started.error();
      core_ = std::move(*started);
    } else {
      core_ = build_core(std::move(config), dir_.path());
    }
    services_.core = core_;
    seen_seq_ = latest_seq();
    log_.clear();
  }

  // The core and the verifier the dispatcher works with; they outlive every call.
  const Services& services() const { return services_; }

  // `mode` stands for the one the connection fixed in its context.
  std::string call(std::string_view line, AuthMode mode = AuthMode::Permissive, ConnectionContext ctx = {}) {
    auto request = parse_request(line);
    EXPECT_TRUE(request.has_value()) << line;
    if (!request) return {};
    ctx.mode = mode;
    std::string out;
    serialize_response(runner_.run(dispatch_request(services_, std::move(*request), ctx)), out);
    return out;
  }

  // The result member of a success reply, parsed.
  Json result_of(std::string_view method, AuthMode mode = AuthMode::Permissive) {
    const auto reply = json::parse_strict(call(request_line(method), mode));
    EXPECT_TRUE(reply.has_value() && (*reply)->contains("result")) << method;
    return reply && (*reply)->contains("result") ? (*reply)->at("result") : Json();
  }

  std::uint64_t latest_seq() {
    auto log = (*core_->try_read())->audit_log();
    return runner_.run(log->latest_audit_seq());
  }

  // Audit entries since the last call, as "Severity Category {event}".
  std::vector<std::string> new_audit() {
    auto log = (*core_->try_read())->audit_log();
    auto entries = runner_.run(log->query_audit_events(seen_seq_, 1000));
    std::vector<std::string> out;
    for (const auto& e : entries) {
      out.push_back(fmt::format("{} {} {}", core::audit_severity_name(e.severity),
                                core::audit_category_name(e.category),
                                json::to_compact(core::audit_event_to_json(e.event))));
      seen_seq_ = e.seq;
    }
    return out;
  }

  std::vector<std::string> warnings(std::string_view target) { return log_.messages("WARN", target); }

  void quarantine(const std::string& target) {
    (*core_->try_write())->defense().quarantine_manual(target, "test", "t-1");
  }
  void release(const std::string& target) { (*core_->try_write())->defense().release(target); }

  // The binary RPC framework's own lines too.
  LogCapture log_{"corvelin::ipc=debug,binrpc=debug"};
  TempDir dir_;
  corvelin::testing::TaskRunner runner_;
  SharedCore core_;
  Services services_;
  std::uint64_t seen_seq_ = 0;
};

}  // namespace corvelin::ipc::testing

#include "server/one_shot.hpp"

#include <cerrno>

#include "common/json_write.hpp"
#include "common/log.hpp"
#include "common/stdout.hpp"
#include "server/commands.hpp"

namespace corvelin::server {
namespace {

using JsonResult = std::expected<json::Json, json::JsonError>;

// Prints the document whole (so no log line can split it), then stops the
// core. A failed print still stops the core, and is reported after it.
Task<MainResult> print_and_stop(core::Corvelin& core, const JsonResult& document) {
  if (!document) co_return std::unexpected(ProcessError{document.error()});
  std::string text = json::to_pretty(*document);
  text.push_back('\n');
  std::optional<IoError> print_error;
  if (!write_stdout(text)) print_error = IoError::from_errno(errno);
  if (auto stopped = co_await core.stop(); !stopped) co_return std::unexpected(ProcessError{stopped.error()});
  if (print_error) co_return std::unexpected(ProcessError{*print_error});
  co_return MainResult{};
}

}  // namespace

// These commands never write the quarantine file, so one that could not be
// read costs only its entries in this one answer.
Task<std::expected<std::unique_ptr<core::Corvelin>, ProcessError>> create_engine() {
  auto engine = std::make_unique<core::Corvelin>(core::Config::from_env(), core::LineageVerifier::local());
  if (const auto& unread = engine->defense().quarantine_read_error()) {
    LOG_WARN("corvelin", "{}; going on with an empty quarantine map", unread->message());
  }
  if (auto started = co_await engine->start(); !started) co_return std::unexpected(ProcessError{started.error()});
  co_return engine;
}

Task<MainResult> run_health_command() {
  auto engine = co_await create_engine();
  if (!engine) co_return std::unexpected(std::move(engine.error()));
  const JsonResult document = core::health_report_to_json((*engine)->health_report());
  co_return co_await print_and_stop(**engine, document);
}

Task<MainResult> run_scan_command() {
  auto engine = co_await create_engine();
  if (!engine) co_return std::unexpected(std::move(engine.error()));
  auto result = (*engine)->scan();
  if (!result) co_return std::unexpected(ProcessError{result.error()});
  const JsonResult document = core::recon_result_to_json(*result);
  co_return co_await print_and_stop(**engine, document);
}

Task<MainResult> run_detect_command() {
  auto engine = co_await create_engine();
  if (!engine) co_return std::unexpected(std::move(engine.error()));
  auto threats = co_await (*engine)->detect();
  if (!threats) co_return std::unexpected(ProcessError{threats.error()});
  const JsonResult document = core::threats_to_json(*threats);
  co_return co_await print_and_stop(**engine, document);
}

}  // namespace corvelin::server

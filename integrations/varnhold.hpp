#pragma once
// The remote lineage authority: asks the lineage provider, one fresh
// "lineage.verify" call per question, whether a lineage id belongs to the
// family. Immutable once built; any failure to get an answer is a CoreError.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "common/asio.hpp"
#include "common/json_write.hpp"
#include "core/core_error.hpp"
#include "core/threats/genetic.hpp"
#include "integrations/endpoints.hpp"

namespace corvelin::integrations {

class RemoteLineageAuthority final : public core::LineageAuthority {
 public:
  RemoteLineageAuthority(std::optional<TransportEndpoint> provider_endpoint, std::uint64_t timeout_ms,
                         bool zarn_handshake);

  // True (family), false (any other answer) or CoreError Integration
  // "lineage provider unreachable: ..." when no answer could be had.
  Task<std::expected<bool, core::CoreError>> verify(std::string lineage_id) const override;

  const std::optional<TransportEndpoint>& provider_endpoint() const { return provider_endpoint_; }
  std::uint64_t timeout_ms() const { return timeout_ms_; }
  bool zarn_handshake() const { return zarn_handshake_; }

 private:
  const std::optional<TransportEndpoint> provider_endpoint_;
  const std::uint64_t timeout_ms_;
  const bool zarn_handshake_;
};

// The provider's answer means "family" only as an object whose "is_family" is
// the JSON literal true; a string "true", 1 or a missing member do not.
bool is_family_answer(const json::Json& result);

}  // namespace corvelin::integrations

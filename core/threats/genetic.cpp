/*
 * Forwards the lineage question to the authority when there is one; the local form, which holds
 * none, fails at once.
 */
#include "core/threats/genetic.hpp"

namespace corvelin::core {

Task<std::expected<bool, CoreError>> LineageVerifier::verify(std::string lineage_id) const {
  if (authority_ == nullptr) {
    co_return std::unexpected(CoreError::lineage_verification("no lineage authority available (local-only mode)"));
  }
  co_return co_await authority_->verify(std::move(lineage_id));
}

}  // namespace corvelin::core

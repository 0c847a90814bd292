#pragma once
// The lineage question the threat detector asks about its own lineage id:
// true (family), false (not family), or a CoreError when no answer can be had.
// Two forms: the local one, which can never tell, and a remote one that asks a
// lineage provider; the remote form is supplied from outside the core as a
// LineageAuthority, so the core does not depend on how peers are reached.
#include <expected>
#include <memory>
#include <string>

#include "common/asio.hpp"
#include "core/core_error.hpp"

namespace corvelin::core {

class LineageAuthority {
 public:
  virtual ~LineageAuthority() = default;
  virtual Task<std::expected<bool, CoreError>> verify(std::string lineage_id) const = 0;
};

class LineageVerifier {
 public:
  // Always fails with LineageVerification
  // "no lineage authority available (local-only mode)".
  static LineageVerifier local() { return LineageVerifier(nullptr); }
  static LineageVerifier remote(std::shared_ptr<const LineageAuthority> authority) {
    return LineageVerifier(std::move(authority));
  }

  bool is_local() const { return authority_ == nullptr; }

  Task<std::expected<bool, CoreError>> verify(std::string lineage_id) const;

 private:
  explicit LineageVerifier(std::shared_ptr<const LineageAuthority> authority) : authority_(std::move(authority)) {}
  std::shared_ptr<const LineageAuthority> authority_;
};

}  // namespace corvelin::core

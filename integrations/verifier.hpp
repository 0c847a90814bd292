#pragma once
// Picks, once at server start, how the threat detector's lineage question is
// answered: by the lineage provider when one is configured or its socket
// exists, else by the local form that can never tell. Reads the environment
// only here; the chosen verifier never changes afterwards.
#include <cstdint>
#include <memory>
#include <string>

#include "core/threats/genetic.hpp"
#include "integrations/varnhold.hpp"

namespace corvelin::integrations {

// Remote when LINEAGE_ENDPOINT is set and non-empty or the lineage socket
// exists in the socket directory; local otherwise (LINEAGE_TRANSPORT alone
// does not ask for the remote form).
core::LineageVerifier choose_lineage_verifier();

// The remote form from the environment: the endpoint from LINEAGE_TRANSPORT,
// else LINEAGE_ENDPOINT (final, even when it does not parse), else the
// lineage socket when it exists; CORVELIN_INTEGRATION_TIMEOUT_MS (5000 by
// default); the handshake when strict mode is on and a family seed exists.
std::shared_ptr<const RemoteLineageAuthority> remote_verifier_from_env();

// CORVELIN_INTEGRATION_TIMEOUT_MS as an unsigned 64-bit decimal, else 5000.
std::uint64_t integration_timeout_ms();

// "<socket dir>/lineage-verification.sock", formed afresh on every call.
std::string lineage_socket_path();

}  // namespace corvelin::integrations

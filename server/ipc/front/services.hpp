#pragma once
// The server's services, built once when it starts and shared by every
// connection it serves: the core, the token verifier, the secure sessions,
// the stop flag, the way to the handshake provider and the IPC settings. Every layer reads
// them from this one record; the connection tasks hold it until they end.
#include <atomic>
#include <memory>
#include <string>

#include "integrations/endpoints.hpp"
#include "server/ipc/front/ipc_settings.hpp"
#include "server/ipc/front/method_gate.hpp"
#include "server/ipc/front/shared_core.hpp"
#include "server/ipc/zarn/provider.hpp"
#include "server/ipc/zarn/session_registry.hpp"

namespace corvelin::ipc {

// Set once, when the orderly stop begins and before it waits for the core's
// write lock; from then on a connection takes no further request line, batch
// element or binary request (the atomic itself is the guard).
using ShutdownFlag = std::atomic<bool>;

// Where secure-session handshakes are relayed: the family id and the
// provider's endpoint. It exists only when a family id is configured.
struct ZarnProvider {
  std::string family_id;
  integrations::TransportEndpoint endpoint;
};

struct Services {
  // What the requests are answered from. A server's services always hold its
  // started core; only the tests and fuzzers of the steps before the first
  // answer (protocol selection, negotiation, the handshake, the loop with
  // stand-in lines) build services without one. Those steps check for it: a
  // connection without a core ends where its JSON-RPC lines or binary
  // requests would begin (connections.cpp), and its handshake checks no
  // quarantine and records no layer path (secure_session.cpp). Whatever
  // answers a request, or audits one, reads it unchecked.
  SharedCore core;
  // Verifies presented tokens; null: no token verifies.
  std::shared_ptr<const TokenVerifier> verifier;
  // Where completed handshakes register their sessions and zarn.negotiate
  // finds them; null: none is registered.
  std::shared_ptr<zarn::SessionRegistry> sessions;
  // The server's stop flag; null: never set.
  std::shared_ptr<const ShutdownFlag> stopping;
  // Absent: no connection runs a handshake.
  std::shared_ptr<const ZarnProvider> zarn_provider;
  // How handshakes reach the provider (call_provider to its endpoint, or a
  // test's fake); set together with zarn_provider.
  zarn::ProviderCall provider_call;
  // Read at start; every connection takes its auth mode, handshake deadline
  // and cipher floor from here.
  IpcSettings settings;

  // Whether the server's stop has begun.
  bool stop_requested() const { return stopping && stopping->load(std::memory_order_acquire); }
};

}  // namespace corvelin::ipc

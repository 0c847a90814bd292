#pragma once
// Every log target of the service, one spelling each: operators filter on
// these texts (CORVELIN_LOG), so no file spells its own copy.
#include <string_view>

namespace corvelin {

// The server command's own lines.
inline constexpr std::string_view kServiceTarget = "corvelin";

// The core.
inline constexpr std::string_view kConfigTarget = "corvelin_core::config";
inline constexpr std::string_view kDefenseTarget = "corvelin_core::defense";
inline constexpr std::string_view kObservabilityTarget = "corvelin_core::observability";
inline constexpr std::string_view kReconnaissanceTarget = "corvelin_core::reconnaissance";
inline constexpr std::string_view kBehavioralTarget = "corvelin_core::threats::behavioral";

// The outbound integrations.
inline constexpr std::string_view kForwardingTarget = "corvelin_integrations::forwarding";
inline constexpr std::string_view kVarnholdTarget = "corvelin_integrations::varnhold";
inline constexpr std::string_view kVerifierTarget = "corvelin_integrations::verifier";
inline constexpr std::string_view kZarnClientTarget = "corvelin_integrations::zarn_client";

// The IPC server.
inline constexpr std::string_view kIpcTarget = "corvelin::ipc";
inline constexpr std::string_view kDispatchTarget = "corvelin::ipc::dispatch";
inline constexpr std::string_view kMethodGateTarget = "corvelin::ipc::method_gate";
inline constexpr std::string_view kNegotiationTarget = "corvelin::ipc::protocol_negotiation";
inline constexpr std::string_view kRegistrationTarget = "corvelin::ipc::registration";
inline constexpr std::string_view kServerTarget = "corvelin::ipc::server";
inline constexpr std::string_view kTransportTarget = "corvelin::ipc::transport";
inline constexpr std::string_view kZarnTarget = "corvelin::ipc::transport::zarn";
inline constexpr std::string_view kNegotiateTarget = "corvelin::ipc::transport::negotiate";
inline constexpr std::string_view kBinaryRpcTarget = "corvelin::ipc::binrpc_uds";

// The binary RPC framework's own lines: one span per request and the events
// of its life, and the end of a connection that failed.
inline constexpr std::string_view kBinaryRpcFrameworkTarget = "binrpc::server";

}  // namespace corvelin

#pragma once
// The log targets of the secure session layer, one spelling each.
#include <string_view>

namespace corvelin::ipc::zarn {

inline constexpr std::string_view kZarnTarget = "corvelin::ipc::transport::zarn";
inline constexpr std::string_view kNegotiateTarget = "corvelin::ipc::transport::negotiate";
inline constexpr std::string_view kIpcTarget = "corvelin::ipc";
inline constexpr std::string_view kServerTarget = "corvelin::ipc::server";

}  // namespace corvelin::ipc::zarn

/*
 * Builds JSON string arrays from the constant name lists. The method table is built once, on first
 * use, from the general names followed by the secure-session names.
 */
#include "server/ipc/front/catalogue.hpp"

#include <string>

namespace corvelin::ipc {

json::Json json_string_list(std::span<const std::string_view> names) {
  json::Json list = json::Json::array();
  for (std::string_view name : names) list.push_back(std::string(name));
  return list;
}

const json::Json& method_table_json() {
  // Both constant lists back to back.
  static const json::Json table = [] {
    json::Json out = json_string_list(GENERAL_METHOD_NAMES);
    for (auto name : ZARN_METHOD_NAMES) out.push_back(std::string(name));
    return out;
  }();
  return table;
}

}  // namespace corvelin::ipc

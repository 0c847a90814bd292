/*
 * Checks that the method catalogue, the routing table and the connection layer agree. METHOD_TABLE
 * must hold no name twice. Every catalogued name is either left to the connection layer or has
 * exactly one route, and that route has a runner that find_method_route returns by address.
 * Further checks tie PUBLIC_METHODS to the catalogue, make sure routes run by introspection
 * handlers never require auth, and require each capability group to expand to catalogued
 * "type.action" names, with the registration list announcing the same types.
 */
#include "server/ipc/front/catalogue.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <string_view>

#include "server/ipc/dispatch/routes.hpp"
#include "server/ipc/dispatch/introspection.hpp"
#include "server/ipc/front/method_gate.hpp"

namespace corvelin::ipc {
namespace {

// Collapses any iterable of names into a set, so that comparing sizes reveals duplicates and
// comparing sets ignores order.
template <class Names>
std::set<std::string_view> as_set(const Names& names) {
  return {names.begin(), names.end()};
}

// Linear search; true only when the name appears in METHOD_TABLE.
bool catalogued(std::string_view name) {
  return std::find(METHOD_TABLE.begin(), METHOD_TABLE.end(), name) != METHOD_TABLE.end();
}

TEST(Catalogue, TheRoutingTableServesExactlyTheCataloguedMethodsTheConnectionLayerLeavesToIt) {
  EXPECT_EQ(as_set(METHOD_TABLE).size(), METHOD_TABLE.size()) << "a name listed twice";
  std::set<std::string_view> routed;
  for (const auto& route : method_routes()) {
    EXPECT_TRUE(routed.insert(route.name).second) << "routed twice: " << route.name;
    EXPECT_NE(route.run, nullptr) << route.name;
    // Comparing addresses, not names, proves the lookup returns this very entry.
    EXPECT_EQ(find_method_route(route.name), &route) << route.name;
  }
  std::set<std::string_view> served = as_set(METHOD_TABLE);
  for (auto name : CONNECTION_LAYER_METHODS) {
    EXPECT_TRUE(catalogued(name)) << name;
    // Removing the connection layer's names leaves exactly what the routing table must serve, no
    // more and no less.
    served.erase(name);
  }
  EXPECT_EQ(routed, served);
}

TEST(Catalogue, PublicNamesAreCataloguedAndTheIntrospectionMethodsArePublic) {
  for (auto name : PUBLIC_METHODS) {
    // kHealth is the one public name allowed outside the catalogue, and the next check confirms it
    // has no route.
    EXPECT_TRUE(catalogued(name) || name == method::kHealth) << name;
  }
  EXPECT_EQ(find_method_route(method::kHealth), nullptr);
  // Runners are compared as function pointers; route<handler>("") is built only to read its run
  // member, so the name passed does not matter.
  const std::set<MethodRunner> introspection_handlers = {
      route<handle_health_liveness>("").run,    route<handle_health_readiness>("").run,
      route<handle_health_check>("").run,       route<handle_lifecycle_state>("").run,
      route<handle_lifecycle_status>("").run,   route<handle_lifecycle_capabilities>("").run,
      route<handle_auth_check>("").run,         route<handle_auth_mode>("").run,
      route<handle_auth_peer_info>("").run,     route<handle_method_gate_status>("").run,
      route<handle_identity_get>("").run,       route<handle_capabilities_list>("").run,
      route<handle_zarn_capabilities>("").run};
  for (const auto& route : method_routes()) {
    const bool introspection = introspection_handlers.contains(route.run);
    if (introspection) {
      EXPECT_FALSE(requires_auth(route.name)) << route.name;
    }
  }
}

TEST(Catalogue, CapabilityGroupsNameCataloguedMethodsAndAreAnnouncedAlike) {
  std::set<std::string_view> types;
  for (const auto& group : PROVIDED_CAPABILITIES) {
    EXPECT_TRUE(types.insert(group.type).second) << group.type;
    EXPECT_FALSE(group.actions.empty()) << group.type;
    for (auto action : group.actions) {
      // A group of type T with action A requires the catalogued method "T.A".
      const std::string name = std::string(group.type) + "." + std::string(action);
      EXPECT_TRUE(catalogued(name)) << name;
    }
  }
  EXPECT_EQ(as_set(REGISTRATION_CAPABILITIES), types);
  // Equal sizes for the set and the list show that no type is announced twice.
  EXPECT_EQ(as_set(REGISTRATION_CAPABILITIES).size(), REGISTRATION_CAPABILITIES.size());
}

}  // namespace
}  // namespace corvelin::ipc

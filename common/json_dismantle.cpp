#include "common/json_dismantle.hpp"

#include <array>
#include <cstddef>
#include <iterator>

#include "common/json_read.hpp"

namespace corvelin::json {

namespace {

// The last item of a container, or null when it has none.
Json* last_item(Json& container) {
  if (auto* items = container.get_ptr<Json::array_t*>()) return items->empty() ? nullptr : &items->back();
  auto& members = container.get_ref<Json::object_t&>();
  return members.empty() ? nullptr : &std::prev(members.end())->second;
}

// Frees the last item of a container, which holds no item of its own: no
// vector is made for it.
void drop_last(Json& container) {
  if (auto* items = container.get_ptr<Json::array_t*>()) {
    items->pop_back();
    if (items->empty()) Json::array_t().swap(*items);
    return;
  }
  auto& members = container.get_ref<Json::object_t&>();
  members.erase(std::prev(members.end()));
}

}  // namespace

void dismantle(Json& value) {
  if (!value.is_structured()) {
    value = nullptr;
    return;
  }
  // The containers from `value` down to the one being emptied.
  std::array<Json*, kMaxDepth + 1> path{};
  std::size_t depth = 0;
  path[depth++] = &value;
  while (depth > 0) {
    Json& container = *path[depth - 1];
    Json* last = last_item(container);
    if (last == nullptr) {
      --depth;
    } else if (last->is_structured() && !last->empty() && depth < path.size()) {
      path[depth++] = last;
    } else {
      drop_last(container);
    }
  }
  value = nullptr;
}

}  // namespace corvelin::json

#include "common/json_dismantle.hpp"

#include <array>
#include <cstddef>
#include <iterator>

#include "common/json_read.hpp"

namespace corvelin::json {

namespace {

// The last item of a container, or null when it has none.
template <class J>
J* last_item(J& container) {
  if (auto* items = container.template get_ptr<typename J::array_t*>()) {
    return items->empty() ? nullptr : &items->back();
  }
  auto& members = container.template get_ref<typename J::object_t&>();
  return members.empty() ? nullptr : &std::prev(members.end())->second;
}

// Frees the last item of a container, which holds no item of its own: no
// vector is made for it. An emptied array gives its storage back at once.
template <class J>
void drop_last(J& container) {
  if (auto* items = container.template get_ptr<typename J::array_t*>()) {
    items->pop_back();
    if (items->empty()) typename J::array_t().swap(*items);
    return;
  }
  auto& members = container.template get_ref<typename J::object_t&>();
  members.erase(std::prev(members.end()));
}

template <class J>
void dismantle_value(J& value) noexcept {
  if (!value.is_structured()) {
    value = nullptr;
    return;
  }
  // The containers from `value` down to the one being emptied.
  std::array<J*, kMaxDepth + 1> path{};
  std::size_t depth = 0;
  path[depth++] = &value;
  while (depth > 0) {
    J& container = *path[depth - 1];
    J* last = last_item(container);
    if (last == nullptr) {
      --depth;
    } else if (last->is_structured() && !last->empty() && depth < path.size()) {
      path[depth++] = last;
    } else {
      drop_last(container);
    }
  }
  // Empty now: the library's destruction of the container reserves nothing.
  value = nullptr;
}

// `to` is null; it becomes a copy of `from`, or stays part of one when an
// allocation fails.
void copy_into(Json& to, const Json& from) {
  if (const auto* items = from.get_ptr<const Json::array_t*>()) {
    to = Json::array_t{};
    auto& copy = to.get_ref<Json::array_t&>();
    copy.reserve(items->size());
    for (const Json& item : *items) copy_into(copy.emplace_back(), item);
  } else if (const auto* members = from.get_ptr<const Json::object_t*>()) {
    to = Json::object_t{};
    auto& copy = to.get_ref<Json::object_t&>();
    for (const auto& [key, item] : *members) copy_into(copy.try_emplace(copy.end(), key)->second, item);
  } else {
    to = from;
  }
}

}  // namespace

Owned copied(const Json& value) {
  Owned out;
  copy_into(*out, value);
  return out;
}

void dismantle(Json& value) noexcept { dismantle_value(value); }
void dismantle(OrderedJson& value) noexcept { dismantle_value(value); }

}  // namespace corvelin::json

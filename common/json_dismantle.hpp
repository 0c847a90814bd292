#pragma once
// Letting a value go without the memory the library's own destruction
// takes: to free a container it first moves every item into a vector of its
// own (so that a deep value does not recurse), as large as the container,
// and grown item by item for the containers inside it. That happens inside
// a noexcept destructor, so when memory has run out (a read that failed part
// way through a large array, unwinding) the process would end. dismantle
// frees the value from its deepest, last items up instead, and allocates
// nothing; Owned does so on every way out, unwinding included.
#include <cstddef>
#include <utility>

#include "common/json_write.hpp"

namespace corvelin::json {

// Leaves `value` null, its memory freed. Values nested deeper than the
// reader allows are left, below that depth, to the library.
void dismantle(Json& value) noexcept;
void dismantle(OrderedJson& value) noexcept;

// A value that goes without allocating however it goes: its destructor, and
// an assignment over it, dismantle what it held. What a reader builds from a
// peer's text is held in one from the moment it is read; moving the value
// out into a plain Json gives that up, so only small values built here are.
template <class J>
class BasicOwned {
 public:
  BasicOwned() noexcept = default;
  BasicOwned(std::nullptr_t) noexcept {}
  // Takes the value; `value` is left null.
  BasicOwned(J&& value) noexcept : value_(std::move(value)) {}
  BasicOwned(BasicOwned&& other) noexcept : value_(std::move(other.value_)) {}
  BasicOwned& operator=(BasicOwned&& other) noexcept {
    if (this != &other) {
      dismantle(value_);
      value_ = std::move(other.value_);
    }
    return *this;
  }
  // A plain value takes the place of the one held, which is dismantled.
  BasicOwned& operator=(J&& value) noexcept {
    dismantle(value_);
    value_ = std::move(value);
    return *this;
  }
  BasicOwned(const BasicOwned&) = delete;
  BasicOwned& operator=(const BasicOwned&) = delete;
  ~BasicOwned() { dismantle(value_); }

  J& operator*() noexcept { return value_; }
  const J& operator*() const noexcept { return value_; }
  J* operator->() noexcept { return &value_; }
  const J* operator->() const noexcept { return &value_; }
  // Read where a value is read; the owner keeps it.
  operator const J&() const noexcept { return value_; }

 private:
  J value_;
};

using Owned = BasicOwned<Json>;
using OwnedOrdered = BasicOwned<OrderedJson>;

// A deep copy made item by item inside its owner: memory that runs out half
// way lets the part already copied go without allocating (the library's own
// copy would destroy that part the allocating way).
Owned copied(const Json& value);

}  // namespace corvelin::json

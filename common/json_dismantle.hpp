#pragma once
// Letting a large value go without the memory the library's own destruction
// takes: to free a container it first moves every item into a vector of its
// own (so that a deep value does not recurse), as large as the container,
// and grown item by item for the containers inside it. dismantle frees the
// value from its deepest, last items up instead, and allocates nothing.
#include "common/json_write.hpp"

namespace corvelin::json {

// Leaves `value` null, its memory freed. Values nested deeper than the
// reader allows are left, below that depth, to the library.
void dismantle(Json& value);

}  // namespace corvelin::json

#pragma once
// Where a read keeps the digits of an integer too large for 64 bits instead
// of reading it as a double (a request's id is echoed as it came, whatever
// its size), and how a decimal beyond a double's range is told from one
// that reads as zero.
#include <cstddef>
#include <string_view>

namespace corvelin::json {

// Where a read keeps an integer too large for 64 bits as its digits
// (exact_integer) instead of reading it as a double: anywhere inside the value
// of the outermost object's member `member`, or inside the outermost array's
// item at index `item`. A request's id is echoed as it came, whatever its size.
struct ExactIntegersIn {
  std::string_view member;
  std::size_t item = 0;
};

namespace reading {

// Which members and items of a read keep their integers' digits: `exact`
// applied at the depth, inside the read, of the value it names the members
// of (1 for a whole text, 2 for each element of the outermost array).
class ExactScope {
 public:
  ExactScope() = default;
  ExactScope(const ExactIntegersIn* exact, std::size_t depth) : exact_(exact), depth_(exact ? depth : 0) {}

  // Whether the keys of the object being read at `depth` decide anything.
  bool keys_matter(std::size_t depth) const { return exact_ && depth == depth_; }
  bool member(std::size_t depth, std::string_view key) const { return keys_matter(depth) && key == exact_->member; }
  bool item(std::size_t depth, std::size_t index) const { return keys_matter(depth) && index == exact_->item; }

 private:
  const ExactIntegersIn* exact_ = nullptr;
  std::size_t depth_ = 0;
};

// For a decimal that does not fit a double: true when it is too large, false
// when it is too small (and so reads as zero). The first significant digit's
// decimal place tells the two apart, as the range ends are ~1e308 and ~1e-324.
bool past_double_range(std::string_view decimal);

}  // namespace reading
}  // namespace corvelin::json

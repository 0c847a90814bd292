#pragma once
// One visitor out of several lambdas, for std::visit over the project's
// variants: each alternative goes to the lambda that takes it.

namespace corvelin {

template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
// Spelled out for compilers without deduction for aggregates (clang 16).
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

}  // namespace corvelin

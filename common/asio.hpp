#pragma once
// The one place that includes standalone asio and names the pieces that
// asio 1.22 keeps under `experimental`, so the rest of the code spells them
// one way and a later asio needs a change here only.

// asio reads the standard library's configuration macros (aligned
// allocation among them) when it is first included. A file that began with
// this header would otherwise configure asio apart from the others, and
// coroutine frames allocated with aligned_alloc in one file would be freed
// with operator delete in another.
#include <cstddef>

// asio's scheduler reads the calling thread's record without a check
// (compensating_work_started: the reactor only runs on a thread that has one),
// and g++ 12 reports that as a possible null dereference in every source that
// includes asio, system header or not. The warning stays on for the rest.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnull-dereference"
#include <asio.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/experimental/channel.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/experimental/parallel_group.hpp>
#pragma GCC diagnostic pop

// g++ 12 destroys a brace-initialised aggregate temporary twice when it is
// built inside a co_await expression (co_await f(Agg{...})); the same holds
// for a capturing lambda written inside the co_await. Build such a value
// into a named local first, or give the type a constructor.

namespace corvelin {

template <class T = void>
using Task = asio::awaitable<T>;

inline constexpr auto use_tuple = asio::experimental::as_tuple(asio::use_awaitable);
using asio::experimental::awaitable_operators::operator||;
using asio::experimental::awaitable_operators::operator&&;

// A channel that any thread may send on.
template <class Signature>
using ConcurrentChannel = asio::experimental::concurrent_channel<Signature>;

}  // namespace corvelin

// What a JSON-RPC request line of about 1 MiB reads into, by the shape of
// its params: the reader's own estimate (what the request's charge holds
// against the message budget once read) beside what the C library's
// allocator hands out for the values (mallinfo2: in use plus mapped), and
// the least budget the read passes under (its peak: while an array grows,
// its old and new storage count together), all per byte of line.
//
// Usage: bench_request_values [line bytes, default 1048576]

#include <malloc.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "common/message_budget.hpp"
#include "server/ipc/rpc/messages.hpp"

namespace {

using namespace corvelin;

struct Shape {
  const char* name;
  std::function<std::string(std::size_t)> item;  // the i-th element of params.pad
};

std::size_t allocated_now() {
  const struct mallinfo2 info = mallinfo2();
  return info.uordblks + info.hblkhd;
}

// A defense.quarantine line of about `bytes`, its params' pad filled with
// the shape's elements.
std::string request_line(const Shape& shape, std::size_t bytes) {
  std::string line = R"({"jsonrpc":"2.0","method":"defense.quarantine","params":{"source":"198.51.100.9","pad":[)";
  const std::string tail = R"(]},"id":1})";
  for (std::size_t i = 0; line.size() + tail.size() < bytes; ++i) {
    if (i > 0) line += ',';
    line += shape.item(i);
  }
  return line + tail;
}

// The least budget under which `line` is read, to 0.1 %: what the read
// takes from the budget at its peak, beyond a connection's allowance.
std::uint64_t least_budget(const std::string& line) {
  const auto reads = [&](std::uint64_t limit) {
    MessageBudget budget(limit);
    MessageGuard guard(budget);
    return ipc::parse_request(line, &guard).has_value();
  };
  std::uint64_t low = 0;                   // refused
  std::uint64_t high = 64 * line.size();  // read
  while (high - low > high / 1000) {
    const std::uint64_t middle = low + (high - low) / 2;
    (reads(middle) ? high : low) = middle;
  }
  return high + kConnectionAllowanceBytes;
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t bytes = argc > 1 ? std::strtoull(argv[1], nullptr, 10) : 1024 * 1024;
  const std::vector<Shape> shapes = {
      {"one string of the whole line", [](std::size_t) { return '"' + std::string(1024 * 1024, 'x') + '"'; }},
      {"strings of 1 KiB", [](std::size_t) { return '"' + std::string(1024, 'x') + '"'; }},
      {"strings of 64 bytes", [](std::size_t) { return '"' + std::string(64, 'x') + '"'; }},
      {"strings of 8 bytes", [](std::size_t) { return std::string(R"("abcdefgh")"); }},
      {"integers of 1 digit", [](std::size_t i) { return std::to_string(i % 10); }},
      {"integers of 6 digits", [](std::size_t i) { return std::to_string(100000 + i % 900000); }},
      {"floats", [](std::size_t i) { return fmt::format("{}.25", i % 1000); }},
      {"true", [](std::size_t) { return std::string("true"); }},
      {"records of four members (host, port, seen, ok)",
       [](std::size_t i) {
         return fmt::format(R"({{"host":"h{}.example","port":{},"seen":[{},{}],"ok":{}}})", i, i, i, i + 1,
                            i % 2 == 0 ? "true" : "false");
       }},
      {"the record {\"host\":\"h1.example\",\"port\":1,...}",
       [](std::size_t) { return std::string(R"({"host":"h1.example","port":1,"seen":[1,2],"ok":true})"); }},
      {"objects of one member {\"a\":1}", [](std::size_t) { return std::string(R"({"a":1})"); }},
      {"pairs [1,2]", [](std::size_t) { return std::string("[1,2]"); }},
      {"empty objects {}", [](std::size_t) { return std::string("{}"); }},
      {"empty arrays []", [](std::size_t) { return std::string("[]"); }},
  };
  MessageBudget budget(std::uint64_t{1} << 40);
  fmt::print("line {} bytes; estimate, allocated and least budget in MiB, and per byte of line\n", bytes);
  fmt::print("{:<48} {:>10} {:>8} {:>10} {:>8} {:>10} {:>8}\n", "params.pad holds", "estimate", "x line", "allocated",
             "x line", "budget", "x line");
  for (const Shape& shape : shapes) {
    const std::string line = request_line(shape, bytes);
    MessageGuard guard(budget);
    const std::size_t before = allocated_now();
    auto request = ipc::parse_request(line, &guard);
    const std::size_t after = allocated_now();
    if (!request) {
      fmt::print(stderr, "{}: {}\n", shape.name, request.error().message);
      return 1;
    }
    const double mib = 1024.0 * 1024.0;
    const double estimate = static_cast<double>(request->held.bytes());
    const double allocated = static_cast<double>(after - before);
    const double size = static_cast<double>(line.size());
    const double least = static_cast<double>(least_budget(line));
    fmt::print("{:<48} {:>10.2f} {:>8.2f} {:>10.2f} {:>8.2f} {:>10.2f} {:>8.2f}\n", shape.name, estimate / mib,
               estimate / size, allocated / mib, allocated / size, least / mib, least / size);
  }
  return 0;
}

#pragma once
// Every log event of the code under test is formatted, as in a server run
// with the most verbose filter, so that peer bytes quoted in log lines go
// through the line writer too, and then dropped: nothing reaches stdout.
#include <string_view>

#include "common/log.hpp"

namespace corvelin::fuzz {

inline void format_and_drop_logs() {
  static const bool installed = [] {
    log::set_writer_for_tests([](std::string_view) {});
    return log::install(log::Settings{*log::Filter::parse("trace"), false});
  }();
  (void)installed;
}

}  // namespace corvelin::fuzz

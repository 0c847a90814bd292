#pragma once
// Polls a condition that another thread makes true: every millisecond for up
// to five seconds, so a fault shows as a failed check rather than a hang.
#include <chrono>
#include <thread>

namespace corvelin::testing {

template <class Pred>
bool eventually(Pred pred) {
  for (int i = 0; i < 5000; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return pred();
}

}  // namespace corvelin::testing

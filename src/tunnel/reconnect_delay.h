#pragma once

#include <chrono>
#include <string>

namespace vexlin {

// The wait before a control session connects again: 1 s at first, doubled after each complete
// wait while below 15 s (so 1, 2, 4, 8, 16, 16, ... seconds), and back to 1 s whenever the
// server reports the tunnel ready.
class ReconnectDelay {
 public:
  std::chrono::seconds current() const { return current_; }
  void grow() {
    if (current_ < std::chrono::seconds(15)) current_ *= 2;
  }
  void reset() { current_ = kFirst; }

  // The delay as the user reads it: whole seconds and the letter s ("16s").
  std::string text() const { return std::to_string(current_.count()) + "s"; }

 private:
  static constexpr std::chrono::seconds kFirst{1};
  std::chrono::seconds current_ = kFirst;
};

}  // namespace vexlin

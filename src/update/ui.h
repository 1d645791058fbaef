// The launcher's splash widgets as the update client sees them: a status
// text and a progress bar, either of which may be absent. The binding layer
// implements the calls on the Python objects.
#pragma once
#include <functional>
#include <string>

namespace tesmor::update {

struct Ui {
  // config(text=...) then update() on the status label.
  std::function<void(const std::string& text)> set_text;
  // bar["value"] = value (integral: an int, else a float); no refresh.
  std::function<void(double value, bool integral)> set_value;
  // update() on the progress bar.
  std::function<void()> refresh_bar;

  bool has_status() const { return static_cast<bool>(set_text); }
  bool has_bar() const { return static_cast<bool>(set_value); }
  // Sets the text and refreshes, when a status label was passed.
  void status(const std::string& text) const {
    if (set_text) set_text(text);
  }
  // Sets the bar to an integral percentage and refreshes, when a bar was passed.
  void bar(int value) const {
    if (set_value) {
      set_value(value, true);
      refresh_bar();
    }
  }
};

}  // namespace tesmor::update

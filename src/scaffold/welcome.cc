/*
 * Prints the framework's banner. Each line is coloured through print_colored, which falls back to
 * plain text when colour is off and prints nothing in quiet mode.
 */
#include "scaffold/welcome.h"

#include "core/output.h"

namespace tesmor::scaffold {

const std::array<std::string_view, 5>& banner_lines() {
  // Built once on first call and returned by reference, so callers may keep the views for the
  // program's lifetime.
  static const std::array<std::string_view, 5> lines = {
      "  $$$$$$$  $$$$$$$   $$$$$$  $$   $$   $$$$$   $$$$$$ ",
      "    $$$    $$       $$       $$$ $$$  $$   $$  $$   $$",
      "    $$$    $$$$$     $$$$$   $$ $ $$  $$   $$  $$$$$$ ",
      "    $$$    $$            $$  $$   $$  $$   $$  $$  $$ ",
      "    $$$    $$$$$$$  $$$$$$   $$   $$   $$$$$   $$   $$",
  };
  return lines;
}

void print_colored(std::string_view color, std::string_view text) {
  if (verbosity() == Verbosity::kQuiet) return;
  if (!color_enabled()) {
    print_line(text);
    return;
  }
  std::string line;
  // Reserving the total length of all three parts lets the appends run without reallocating.
  line.reserve(color.size() + text.size() + kResetAll.size());
  line.append(color).append(text).append(kResetAll);
  print_line(line);
}

void welcome() {
  if (verbosity() == Verbosity::kQuiet) return;
  print_line("");
  for (std::string_view line : banner_lines()) print_colored(kCyan, line);
  print_line("");
}

}  // namespace tesmor::scaffold

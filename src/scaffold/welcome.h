// The framework's banner and the terminal colour codes the scaffolding uses.
#pragma once
#include <array>
#include <string>
#include <string_view>

namespace tesmor::scaffold {

inline constexpr std::string_view kBlue = "\x1b[34m";
inline constexpr std::string_view kCyan = "\x1b[36m";
inline constexpr std::string_view kResetAll = "\x1b[0m";

// The five banner lines: TESMOR in "$" letters, two leading blanks each.
const std::array<std::string_view, 5>& banner_lines();

// Prints text in the colour, followed by the reset code, as one line; plain
// when colour is off (see color_enabled), nothing when quiet: these lines
// are progress and decoration.
void print_colored(std::string_view color, std::string_view text);

// An empty line, the banner in cyan, an empty line.
void welcome();

}  // namespace tesmor::scaffold

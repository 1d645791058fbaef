#include "core/output.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace tesmor {

namespace {
class StdoutOutput : public Output {
 public:
  void write(std::string_view text) override {
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
  }
  void write_error(std::string_view text) override {
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
  }
};
StdoutOutput default_output;
Output* current = &default_output;
Verbosity current_verbosity = Verbosity::kNormal;
bool failures_to_stderr = false;
// Progress state: whether a redrawn line is open on the terminal, and when
// the last plain line was written.
bool progress_open = false;
std::chrono::steady_clock::time_point last_plain{};
std::chrono::steady_clock::time_point last_redraw{};
}  // namespace

Output& output() { return *current; }

Output* set_output(Output* sink) {
  Output* prev = current;
  current = sink ? sink : &default_output;
  return prev;
}

void print_line(std::string_view text) {
  std::string s;
  s.reserve(text.size() + 2);
  if (progress_open) {  // a progress line in place ends before other text
    s += '\n';
    progress_open = false;
  }
  s.append(text);
  s += '\n';
  current->write(s);
}

void print_failure(std::string_view text) {
  if (!failures_to_stderr) return print_line(text);
  std::string s;
  if (progress_open) {
    current->write("\n");
    progress_open = false;
  }
  s.append(text);
  s += '\n';
  current->write_error(s);
}

void set_failures_to_stderr(bool on) { failures_to_stderr = on; }

bool color_enabled() {
  const char* no = std::getenv("NO_COLOR");
  if (no && *no) return false;
  const char* force = std::getenv("FORCE_COLOR");
  if (force && *force) return true;
  return current->is_terminal();
}

Verbosity verbosity() { return current_verbosity; }
void set_verbosity(Verbosity v) { current_verbosity = v; }

void print_progress(std::string_view text, bool final) {
  if (current_verbosity == Verbosity::kQuiet) return;
  if (current->is_terminal()) {
    // At most ten redraws a second: a terminal shows no more, and a log of
    // the session stays small.
    auto now = std::chrono::steady_clock::now();
    if (!final && progress_open && now - last_redraw < std::chrono::milliseconds(100)) return;
    last_redraw = now;
    std::string s = "\r\x1b[K";
    s.append(text);
    if (final) s += '\n';
    current->write(s);
    progress_open = !final;
    return;
  }
  auto now = std::chrono::steady_clock::now();
  if (!final && now - last_plain < std::chrono::seconds(1)) return;
  last_plain = now;
  print_line(text);
}

}  // namespace tesmor

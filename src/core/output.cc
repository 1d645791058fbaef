#include "core/output.h"

#include <cstdio>

namespace tesmor {

namespace {
class StdoutOutput : public Output {
 public:
  void write(std::string_view text) override {
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
  }
};
StdoutOutput default_output;
Output* current = &default_output;
}  // namespace

Output& output() { return *current; }

Output* set_output(Output* sink) {
  Output* prev = current;
  current = sink ? sink : &default_output;
  return prev;
}

void print_line(std::string_view text) {
  std::string s;
  s.reserve(text.size() + 1);
  s.append(text);
  s += '\n';
  current->write(s);
}

}  // namespace tesmor

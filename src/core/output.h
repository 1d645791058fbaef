// Where the library's printed lines go. The binding layer installs a sink that
// writes to the host interpreter's sys.stdout; the default writes to stdout.
#pragma once
#include <string>
#include <string_view>

namespace tesmor {

class Output {
 public:
  virtual ~Output() = default;
  // Writes text as given; a line carries its own line ending.
  virtual void write(std::string_view text) = 0;
};

// The process-wide sink.
Output& output();
// Installs a sink (nullptr restores the default). Returns the previous one.
Output* set_output(Output* sink);

// Prints text followed by a line feed, in one write.
void print_line(std::string_view text);

}  // namespace tesmor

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
  // True when the text reaches a terminal (progress is then redrawn in place).
  virtual bool is_terminal() const { return false; }
  // Writes to the error stream (stderr); a sink without one writes as usual.
  virtual void write_error(std::string_view text) { write(text); }
};

// The process-wide sink.
Output& output();
// Installs a sink (nullptr restores the default). Returns the previous one.
Output* set_output(Output* sink);

// Prints text followed by a line feed, in one write.
void print_line(std::string_view text);

// Whether printed text may carry colour codes: only on a terminal, never
// with NO_COLOR set (to anything but ""); FORCE_COLOR (set, not "") asks for
// colour also when the output is no terminal. NO_COLOR wins.
bool color_enabled();

// Prints a line that tells why a command ended without doing its work ("App
// directory already exists"). It goes where print_line goes; with failures
// sent to stderr (the command line's choice) it goes to the error stream.
void print_failure(std::string_view text);
void set_failures_to_stderr(bool on);

// How much the library prints: quiet drops progress and chatter that a
// command marks as verbose-only; verbose adds it.
enum class Verbosity { kQuiet, kNormal, kVerbose };
Verbosity verbosity();
void set_verbosity(Verbosity v);

// Progress of long work (packing, uploading, downloading). On a terminal the
// line is redrawn in place, at most ten times a second, and the final one
// ends with a line feed; piped,
// it is a plain line at most once a second plus the final one. Nothing when
// quiet.
void print_progress(std::string_view text, bool final = false);

}  // namespace tesmor

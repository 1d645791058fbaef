/*
 * Tests the process-wide output functions through Sink. Sink installs itself on construction, and
 * on destruction restores the previous sink, normal verbosity and failures on stdout, so each
 * block starts from the same global state. The checks cover progress redrawing and throttling, the
 * colour rule, and where failure lines go.
 */
#include "core/output.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace tesmor {
namespace {

// A sink that records what reaches its two streams.
class Sink : public Output {
 public:
  explicit Sink(bool terminal) : terminal_(terminal) { prev_ = set_output(this); }
  ~Sink() override {
    set_output(prev_);
    set_verbosity(Verbosity::kNormal);
    set_failures_to_stderr(false);
  }
  void write(std::string_view text) override { out.append(text); }
  void write_error(std::string_view text) override { err.append(text); }
  bool is_terminal() const override { return terminal_; }
  std::string out, err;

 private:
  bool terminal_;
  Output* prev_;
};

TEST(Output, ProgressIsRedrawnOnATerminalAndPlainWhenPiped) {
  {
    Sink term(true);
    print_progress("1%");
    print_progress("2%");  // within 100 ms of the last redraw: dropped
    print_line("note");  // ends the open progress line first
    print_progress("100%", true);
    // The "\n" before "note" is print_line closing the open progress line. "100%" is final, so it
    // is drawn despite the throttle and ends with its own line feed.
    EXPECT_EQ(term.out, "\r\x1b[K1%\nnote\n\r\x1b[K100%\n");
  }
  {
    // An upload reporting every few KiB redraws its line at most ten times
    // a second, and its final line always.
    Sink term(true);
    for (int i = 0; i < 100000; ++i) print_progress(std::to_string(i));
    print_progress("done", true);
    size_t redraws = 0;
    // Each redraw starts with one "\r", so counting them counts redraws.
    for (size_t at = term.out.find('\r'); at != std::string::npos; at = term.out.find('\r', at + 1)) ++redraws;
    EXPECT_LE(redraws, 12u) << term.out.size();
    EXPECT_TRUE(term.out.ends_with("\r\x1b[Kdone\n"));
  }
  {
    Sink pipe(false);
    // Final, so it is printed, and it starts the one-second window that drops "2%".
    print_progress("1%", true);
    print_progress("2%");  // within a second of the last line: dropped
    print_progress("100%", true);
    EXPECT_EQ(pipe.out, "1%\n100%\n");
  }
  {
    Sink quiet(true);
    set_verbosity(Verbosity::kQuiet);
    print_progress("1%");
    print_progress("100%", true);
    EXPECT_EQ(quiet.out, "");
  }
}

TEST(Output, ColourOnlyOnATerminalAndNeverWithNoColor) {
  struct Case {
    bool terminal;
    const char* no_color;
    const char* force_color;
    bool expected;
  } cases[] = {
      {true, nullptr, nullptr, true},  {false, nullptr, nullptr, false}, {true, "1", nullptr, false},
      {true, "", nullptr, true},       {false, nullptr, "1", true},      {true, "1", "1", false},
      {false, nullptr, "", false},
  };
  for (const Case& c : cases) {
    Sink sink(c.terminal);
    for (auto [name, value] : {std::pair{"NO_COLOR", c.no_color}, std::pair{"FORCE_COLOR", c.force_color}}) {
      // A nullptr removes the variable, which is not the same as setting it to "": with NO_COLOR
      // set to "" on a terminal, colour stays on.
      if (value) ::setenv(name, value, 1);
      else ::unsetenv(name);
    }
    EXPECT_EQ(color_enabled(), c.expected) << c.terminal << " " << (c.no_color ? c.no_color : "-") << " "
                                           << (c.force_color ? c.force_color : "-");
  }
  ::unsetenv("NO_COLOR");
  ::unsetenv("FORCE_COLOR");
}

TEST(Output, FailuresGoToStderrOnlyWhenAskedFor) {
  Sink sink(true);
  print_failure("App directory already exists");
  set_failures_to_stderr(true);
  print_progress("50%");
  print_failure("Please init one admin first");
  // While failures are redirected, progress still goes through write. The failure first closes the
  // open progress line with a "\n" on stdout, not stderr.
  EXPECT_EQ(sink.out, "App directory already exists\n\r\x1b[K50%\n");
  EXPECT_EQ(sink.err, "Please init one admin first\n");
}

}  // namespace
}  // namespace tesmor

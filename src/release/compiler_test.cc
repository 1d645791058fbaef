/*
 * Unit tests for the release helpers. They cover platform labels from system and machine names,
 * the compiler job count, output rebranding, the build-time text and display labels.
 */
#include "release/compiler.h"

#include <gtest/gtest.h>

#include "release/builder.h"

namespace tesmor::release {
namespace {

// Each row holds the uname-style inputs and the four labels expected back. The last two rows show
// that the system name must match exactly ("windows" is not "Windows") and that an unknown system
// or machine falls back to the Linux and x64 labels.
TEST(Platform, LabelsFromSystemAndMachine) {
  struct Case {
    const char *system, *machine, *os, *arch, *display, *icon;
  } cases[] = {
      {"Linux", "x86_64", "linux", "x64", "Linux", "--linux-icon=logo.png"},
      {"Linux", "AARCH64", "linux", "arm64", "Linux", "--linux-icon=logo.png"},
      {"Darwin", "arm64", "macos", "arm64", "macOS", "--macos-app-icon=logo.icns"},
      {"Windows", "AMD64", "windows", "x64", "Windows", "--windows-icon-from-ico=logo.ico"},
      {"windows", "i686", "linux", "x64", "Linux", "--linux-icon=logo.png"},  // exact match only
      {"FreeBSD", "armv7l", "linux", "x64", "Linux", "--linux-icon=logo.png"},
  };
  for (const Case& c : cases) {
    Platform p = platform_for(c.system, c.machine);
    // Streaming the input into the failure message shows which row failed.
    EXPECT_EQ(p.os_label, c.os) << c.system;
    EXPECT_EQ(p.arch, c.arch) << c.machine;
    EXPECT_EQ(p.display, c.display);
    EXPECT_EQ(p.icon_arg, c.icon);
  }
}

TEST(Compiler, JobCount) {
  EXPECT_EQ(compiler_jobs(8), 7);
  EXPECT_EQ(compiler_jobs(1), 1);
  // Zero counts as unknown, so 4 is assumed and minus one gives 3. One processor stays at 1
  // because of the floor.
  EXPECT_EQ(compiler_jobs(0), 3);
}

TEST(Compiler, Rebrand) {
  // Only the exact spellings are replaced: lowercase "nuitka" stays, and back-to-back matches are
  // each replaced.
  EXPECT_EQ(rebrand("Nuitka NUITKA nuitka NuitkaNuitka\n"), "Tesmor TESMOR nuitka TesmorTesmor\n");
}

TEST(Builder, ElapsedText) {
  EXPECT_EQ(elapsed_text(125.37), "total build time: 2 min 5.4 sec");
  // Minutes come from the unrounded time, so 59.96 stays in minute 0 while its seconds round up to
  // 60.0.
  EXPECT_EQ(elapsed_text(59.96), "total build time: 0 min 60.0 sec");
  EXPECT_EQ(elapsed_text(60.0), "total build time: 1 min 0.0 sec");
}

}  // namespace
}  // namespace tesmor::release

namespace tesmor::release {
namespace {

TEST(Platform, DisplayLabelOfOsLabel) {
  EXPECT_EQ(display_label("windows"), "Windows");
  EXPECT_EQ(display_label("macos"), "macOS");
  EXPECT_EQ(display_label("linux"), "Linux");
  // An unknown label comes back unchanged.
  EXPECT_EQ(display_label("plan9"), "plan9");
}

}  // namespace
}  // namespace tesmor::release

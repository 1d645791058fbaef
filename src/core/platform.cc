/*
 * Turns the operating-system and machine names that uname reports into the short labels used for
 * manifests and version folders, and turns OS labels into display names. labels_for combines all
 * three for one platform.
 */
#include "core/platform.h"

#include <sys/utsname.h>

#include "core/text.h"

namespace tesmor::platform {

std::string os_label(std::string_view system) {
  if (system == "Windows") return "windows";
  if (system == "Darwin") return "macos";
  return "linux";
}

std::string display_label(std::string_view os_label) {
  if (os_label == "windows") return "Windows";
  if (os_label == "macos") return "macOS";
  if (os_label == "linux") return "Linux";
  return std::string(os_label);
}

// Matching ignores case, so "AARCH64" gives "arm64". "armv7l" gives "armv7" only for kClient; for
// kBuilder it falls to "x64", as any unknown or empty name does.
std::string arch_label(std::string_view machine, Arches arches) {
  std::string m = to_lower_ascii(machine);
  if (m == "arm64" || m == "aarch64") return "arm64";
  if (arches == Arches::kClient && starts_with(m, "armv")) return "armv7";
  return "x64";
}

Labels labels_for(std::string_view system, std::string_view machine, Arches arches) {
  std::string os = os_label(system);
  std::string display = display_label(os);
  return {os, arch_label(machine, arches), display};
}

std::string machine_name() {
  struct utsname u {};
  return ::uname(&u) == 0 ? u.machine : "";
}

std::string system_name() {
  struct utsname u {};
  return ::uname(&u) == 0 ? u.sysname : "";
}

}  // namespace tesmor::platform

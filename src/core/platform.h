// The platform labels that name manifests and version folders: OS label
// ("windows", "macos", "linux"), architecture label and display label
// ("Windows", "macOS", "Linux"). The builder and the update client share one
// rule; they differ only in the architectures they know.
#pragma once
#include <string>
#include <string_view>

namespace tesmor::platform {

// The builder knows "arm64" and "x64"; an installed application also knows
// 32-bit ARM ("armv7").
enum class Arches { kBuilder, kClient };

struct Labels {
  std::string os, arch, display;
};

// "windows" for "Windows", "macos" for "Darwin", "linux" for anything else
// (uname's sysname, Python's platform.system()).
std::string os_label(std::string_view system);
// "Windows", "macOS", "Linux"; an unknown OS label is returned as it is.
std::string display_label(std::string_view os_label);
// For a machine name as uname reports it ("x86_64", "aarch64", ...).
std::string arch_label(std::string_view machine, Arches arches);
Labels labels_for(std::string_view system, std::string_view machine, Arches arches);

// This process's machine name (uname).
std::string machine_name();
// This process's operating-system name (uname).
std::string system_name();

}  // namespace tesmor::platform

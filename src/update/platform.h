// The labels of the platform this installation runs on (naming its release
// manifest and version folder), and where the running executable lives.
#pragma once
#include <string>
#include <string_view>

namespace tesmor::update {

struct Platform {
  std::string os, arch, display;
};

// Labels for a machine name as uname reports it ("x86_64", "aarch64"...).
Platform platform_for_machine(std::string_view machine);
// Labels of the running machine.
Platform detect_platform();

// Full path of the running executable as the kernel reports it.
std::string exe_path();
// Directory of the running executable, or of the executable at exe_path.
std::string app_dir();
std::string app_dir(const std::string& exe_path);

}  // namespace tesmor::update

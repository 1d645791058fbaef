/*
 * Labels the platform by the system this was compiled for plus the uname machine name, and locates
 * the running executable and its folder through /proc/self/exe.
 */
#include "update/platform.h"

#include <unistd.h>

#include "core/error.h"
#include "core/fs.h"
#include "core/platform.h"

namespace tesmor::update {

Platform platform_for_machine(std::string_view machine) {
  // An installed application runs on the system it was built for.
#if defined(__APPLE__)
  const char* system = "Darwin";
#elif defined(_WIN32)
  const char* system = "Windows";
#else
  const char* system = "Linux";
#endif
  platform::Labels l = platform::labels_for(system, machine, platform::Arches::kClient);
  return {l.os, l.arch, l.display};
}

Platform detect_platform() { return platform_for_machine(platform::machine_name()); }

std::string exe_path() {
  std::string buf(4096, '\0');
  for (;;) {
    // readlink writes no NUL and truncates silently, so a result that fills the buffer may be cut;
    // the buffer doubles and the read runs again.
    ssize_t n = readlink("/proc/self/exe", buf.data(), buf.size());
    if (n < 0) throw_os_error("/proc/self/exe");
    if (static_cast<size_t>(n) < buf.size()) {
      buf.resize(static_cast<size_t>(n));
      return buf;
    }
    buf.resize(buf.size() * 2);
  }
}

std::string app_dir() { return app_dir(exe_path()); }

std::string app_dir(const std::string& exe_path) {
  std::string dir = dir_name(exe_path);
  // An executable at the root, such as "/x", gives an empty folder, which is turned into "/".
  return dir.empty() ? "/" : dir;
}

}  // namespace tesmor::update

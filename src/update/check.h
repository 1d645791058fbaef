// The update check: finds the server's release manifest for this application
// and platform, decides whether an update is due, plans and downloads it into
// a temporary folder and hands the swap to update.sh.
#pragma once
#include <cstdint>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

#include "update/download.h"
#include "update/platform.h"
#include "update/transport.h"
#include "update/ui.h"

namespace tesmor::update {

// What the check takes from its surroundings; current() reads the running
// process and the build's base URL.
struct CheckEnv {
  std::string app_dir;
  std::string exe_path;
  std::string base_url;
  Platform platform;
  // Starts the update script detached (argv, working directory).
  std::function<void(const std::vector<std::string>& argv, const std::string& cwd)> spawn;
  // The reachability pre-check (update URL, time-out).
  std::function<bool(const std::string& update_url, double timeout)> reach;
  Clock clock;
  // Wall-clock time in Unix seconds (signature expiry).
  std::function<int64_t()> unix_now = [] { return static_cast<int64_t>(std::time(nullptr)); };
  // The pause after starting the script.
  double settle_seconds = 0.3;

  static CheckEnv current();
};

// BASE_URL + "auth/".
std::string default_update_url(const std::string& base_url);
// The update URL for an access key (empty: the default one).
std::string update_url_for(const std::string& base_url, const std::string& community_key);

// The longest a check can take against any server, in seconds: the pre-check
// (2 s), three manifest attempts with waits of 1 and 2 s, the release's
// signature files (one manifest time-out for all of them), two probes with a
// wait of 1 s, and the download (whose retry waits of up to 3 s may follow a
// request that ran to the budget's end). Hashing the installed files comes on
// top.
constexpr double kCheckBoundSeconds = 2 + (3 * kManifestSeconds + 3) + kManifestSeconds +
                                      (2 * kProbeSeconds + 1) + kDownloadBudgetSeconds + 3;

// The whole check. True when the update script was started and the caller
// must exit.
bool check_update(const std::string& app_name, const std::string& version, const Ui& ui,
                  const CheckEnv& env, Transport& transport);

// The check of the installation in app_dir rather than the running
// executable's folder, without a splash (tesmor-cmd check-update): its
// executable is the application's own, app_dir/app_name.
bool check_update_in(const std::string& app_dir, const std::string& app_name, const std::string& version);

}  // namespace tesmor::update

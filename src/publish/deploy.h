// The CI workflow: the framework's GitHub Actions template copied into the
// workspace with the application's name and version in its environment
// blocks, and the access key taken from the repository secret of that name.
#pragma once
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tesmor::deploy {

using EnvVars = std::vector<std::pair<std::string, std::string>>;

// Rewrites every "env:" block of a workflow text line by line: entries whose
// key is in env_vars get the new double-quoted value, missing keys are added
// at the block's end; without any block a new one goes after a leading
// "name:" line or at the top. Every other line is kept byte for byte.
std::string inject_env(std::string_view yaml, const EnvVars& env_vars);

// The workflow's COMMUNITY_KEY value: the repository secret, never the key.
constexpr const char* kCommunityKeySecret = "${{ secrets.COMMUNITY_KEY }}";

struct DeployHost {
  std::function<std::string()> community_key;   // first member of encrypt_info()
  std::function<std::string()> framework_dir;   // the installed framework package
};

// The workflow template shipped by the framework package in framework_dir.
std::string template_path(const std::string& framework_dir);

// The changes that turn old_text into new_text as a unified diff (three
// lines of context, "--- a/<name>" and "+++ b/<name>" headers); "" when the
// texts are equal.
std::string unified_diff(std::string_view old_text, std::string_view new_text, const std::string& name);

// Writes .github/workflows/vantorelle.yaml in the current directory and
// prints how to add the COMMUNITY_KEY repository secret. A workflow that
// differs from what would be written (edited by hand, or from an older
// template) is kept unless force: the difference is printed and Error
// thrown. Throws Error/OsError.
void deploy(const DeployHost& host, bool force = false);

}  // namespace tesmor::deploy

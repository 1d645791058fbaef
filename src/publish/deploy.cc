#include "publish/deploy.h"

#include <set>

#include "core/error.h"
#include "core/framework.h"
#include "core/fs.h"
#include "core/output.h"
#include "core/secrets.h"
#include "core/text.h"
#include "release/launcher.h"

namespace tesmor::deploy {

namespace {

// Length of the run of white space (Python's \s) at s[i...].
size_t space_run(std::string_view s, size_t i) {
  size_t start = i, len;
  while (i < s.size() && is_py_space(s, i, &len)) i += len;
  return i - start;
}

bool upper_key_start(char c) { return (c >= 'A' && c <= 'Z') || c == '_'; }
bool upper_key_char(char c) { return upper_key_start(c) || (c >= '0' && c <= '9'); }

// Matches ^(\s*)([A-Z_][A-Z0-9_]*)\s*:.*$ and gives the indent and key.
bool match_entry(std::string_view line, std::string_view* indent, std::string_view* key) {
  size_t i = space_run(line, 0);
  if (i >= line.size() || !upper_key_start(line[i])) return false;
  size_t k = i;
  while (k < line.size() && upper_key_char(line[k])) ++k;
  size_t c = k + space_run(line, k);
  if (c >= line.size() || line[c] != ':') return false;
  *indent = line.substr(0, i);
  *key = line.substr(i, k - i);
  return true;
}

std::string entry_line(std::string_view indent, std::string_view key, std::string_view value) {
  return std::string(indent) + std::string(key) + ": \"" + std::string(value) + "\"";
}

const std::string* value_of(const EnvVars& env, std::string_view key) {
  for (const auto& [k, v] : env)
    if (k == key) return &v;
  return nullptr;
}

}  // namespace

std::string inject_env(std::string_view yaml, const EnvVars& env_vars) {
  const std::vector<std::string> lines = split(yaml, '\n');

  std::vector<std::string> out;
  bool found = false;
  size_t i = 0;
  while (i < lines.size()) {
    std::string_view line = lines[i];
    if (strip(line) != "env:") {
      out.emplace_back(line);
      ++i;
      continue;
    }
    out.emplace_back(line);
    found = true;
    ++i;
    std::set<std::string, std::less<>> seen;
    for (; i < lines.size(); ++i) {
      std::string_view entry = lines[i];
      if (!entry.empty() && space_run(entry, 0) == 0) break;  // the block ends here
      std::string_view indent, key;
      const std::string* value = nullptr;
      if (match_entry(entry, &indent, &key) && (value = value_of(env_vars, key))) {
        out.push_back(entry_line(indent, key, *value));
        seen.emplace(key);
      } else {
        out.emplace_back(entry);
      }
    }
    for (const auto& [k, v] : env_vars)
      if (!seen.count(k)) out.push_back(entry_line("  ", k, v));
  }

  if (found) return join(out, "\n");
  std::string block = "env:\n";
  for (const auto& [k, v] : env_vars) block += entry_line("  ", k, v) + "\n";
  if (starts_with(yaml, "name:")) {
    size_t nl = yaml.find('\n');
    size_t split = nl == std::string_view::npos ? 0 : nl + 1;
    return std::string(yaml.substr(0, split)) + block + std::string(yaml.substr(split));
  }
  return block + std::string(yaml);
}

std::string template_path(const std::string& framework_dir) {
  return path_join(framework_cmd_dir(framework_dir, "file"), "vantorelle.yaml");
}

void deploy(const DeployHost& host) {
  std::string key = host.community_key();
  auto [name, version] = release::read_launcher_meta();
  const std::string workflows = path_join(".github", "workflows");
  make_dirs(workflows);
  std::string tmpl = template_path(host.framework_dir());
  if (!is_file(tmpl)) throw Error("Workflow template not found: " + tmpl);
  std::string text = read_text_file(tmpl);
  // The key is a repository secret: the committed workflow names it, never
  // holds its value.
  std::string result = inject_env(
      text, {{"APP_NAME", name}, {"BASE_VERSION", version}, {"COMMUNITY_KEY", kCommunityKeySecret}});
  write_file_atomic(path_join(workflows, "vantorelle.yaml"), result);
  print_line("Deploy project success");
  print_line("The workflow reads COMMUNITY_KEY from a repository secret. Add it once (value: your access key, " +
             redact_secret(key) + "):");
  print_line("  gh secret set COMMUNITY_KEY");
  print_line("or in the repository's Settings > Secrets and variables > Actions > New repository secret.");
}

}  // namespace tesmor::deploy

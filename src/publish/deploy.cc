/*
 * Rewrites a workflow template's env blocks, compares the result with the workflow already in the
 * workspace and writes it. deploy reads the template from the framework directory and fills in
 * APP_NAME, BASE_VERSION and COMMUNITY_KEY through inject_env. It then compares the result with
 * .github/workflows/vantorelle.yaml; unless force is set, a file that differs stops it, with
 * unified_diff's output printed line by line. The helpers in the anonymous namespace let
 * inject_env recognise KEY: entries and rewrite each one as indent, key and a double-quoted value.
 */
#include "publish/deploy.h"

#include <algorithm>
#include <cstdint>
#include <set>
#include <vector>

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
  // Advances by the length is_py_space reports, so a white-space character of several bytes counts
  // whole; the result is a byte count, not a character count.
  size_t start = i, len;
  while (i < s.size() && is_py_space(s, i, &len)) i += len;
  return i - start;
}

bool upper_key_start(char c) { return (c >= 'A' && c <= 'Z') || c == '_'; }
bool upper_key_char(char c) { return upper_key_start(c) || (c >= '0' && c <= '9'); }

// Matches ^(\s*)([A-Z_][A-Z0-9_]*)\s*:.*$ and gives the indent and key.
bool match_entry(std::string_view line, std::string_view* indent, std::string_view* key) {
  size_t i = space_run(line, 0);
  // The key must begin right after the leading white space with A-Z or '_', so lines such as
  // 'name:' or '- FOO:' never match.
  if (i >= line.size() || !upper_key_start(line[i])) return false;
  size_t k = i;
  while (k < line.size() && upper_key_char(line[k])) ++k;
  // White space may sit between the key and the colon. Whatever follows the colon, including the
  // old value, is ignored, because the caller replaces the whole line.
  size_t c = k + space_run(line, k);
  if (c >= line.size() || line[c] != ':') return false;
  *indent = line.substr(0, i);
  *key = line.substr(i, k - i);
  return true;
}

std::string entry_line(std::string_view indent, std::string_view key, std::string_view value) {
  // The value goes between the quotes as it is; e.g. indent "    ", key APP_NAME and value demo
  // give '    APP_NAME: "demo"'.
  return std::string(indent) + std::string(key) + ": \"" + std::string(value) + "\"";
}

const std::string* value_of(const EnvVars& env, std::string_view key) {
  // Linear search; if a key appears twice in env, the first pair wins.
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
    // Only a line that is exactly "env:" after stripping opens a block, at any indent, so
    // workflow-, job- and step-level blocks are all rewritten.
    if (strip(line) != "env:") {
      out.emplace_back(line);
      ++i;
      continue;
    }
    out.emplace_back(line);
    found = true;
    ++i;
    // Keys replaced in this block. Each block has its own set, so every block ends up holding all
    // of env_vars.
    std::set<std::string, std::less<>> seen;
    for (; i < lines.size(); ++i) {
      std::string_view entry = lines[i];
      // The block ends only at a non-empty line that starts without white space, whatever the
      // indent of its env: line. Empty lines stay inside it, and indented lines that are not KEY:
      // entries (comments, nested mappings) are copied unchanged.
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
    // Keys the block lacked are appended with a two-space indent after its last kept line, in
    // env_vars order.
    for (const auto& [k, v] : env_vars)
      if (!seen.count(k)) out.push_back(entry_line("  ", k, v));
  }

  if (found) return join(out, "\n");
  // With no env: line anywhere, a new top-level block is built with every key, each line ending in
  // a line feed.
  std::string block = "env:\n";
  for (const auto& [k, v] : env_vars) block += entry_line("  ", k, v) + "\n";
  if (starts_with(yaml, "name:")) {
    size_t nl = yaml.find('\n');
    // The block goes after the first line, so the name stays first: 'name: CI\non: push' becomes
    // 'name: CI\nenv:\n  ...\non: push'. A lone name: line with no line feed gives split 0, and
    // the block goes first.
    size_t split = nl == std::string_view::npos ? 0 : nl + 1;
    return std::string(yaml.substr(0, split)) + block + std::string(yaml.substr(split));
  }
  return block + std::string(yaml);
}

std::string unified_diff(std::string_view old_text, std::string_view new_text, const std::string& name) {
  if (old_text == new_text) return "";
  auto lines = [](std::string_view text) {
    std::vector<std::string> v = split(text, '\n');
    // Drops the empty piece after a final line feed, so a text that ends in one gains no phantom
    // empty line.
    if (!v.empty() && v.back().empty()) v.pop_back();  // the final line feed
    return v;
  };
  const std::vector<std::string> a = lines(old_text), b = lines(new_text);
  // Longest common subsequence of lines; workflows are a few hundred lines.
  const size_t n = a.size(), m = b.size();
  // lcs[i][j] is the length of the longest common subsequence of a[i..] and b[j..], filled from
  // the ends; this takes (n+1)*(m+1) cells.
  std::vector<std::vector<uint32_t>> lcs(n + 1, std::vector<uint32_t>(m + 1, 0));
  for (size_t i = n; i-- > 0;)
    for (size_t j = m; j-- > 0;)
      lcs[i][j] = a[i] == b[j] ? lcs[i + 1][j + 1] + 1 : std::max(lcs[i + 1][j], lcs[i][j + 1]);
  struct Op {
    char kind;  // ' ', '-', '+'
    size_t ai, bi;  // line numbers (0-based) in a and b before this op
  };
  std::vector<Op> ops;
  size_t i = 0, j = 0;
  while (i < n || j < m) {
    if (i < n && j < m && a[i] == b[j]) ops.push_back({' ', i++, j++});
    else if (i < n && (j == m || lcs[i + 1][j] >= lcs[i][j + 1])) ops.push_back({'-', i++, j});  // removals first
    else ops.push_back({'+', i, j++});
  }
  constexpr size_t kContext = 3;
  std::string out = "--- a/" + name + "\n+++ b/" + name + "\n";
  size_t k = 0;
  while (k < ops.size()) {
    if (ops[k].kind == ' ') {
      ++k;
      continue;
    }
    // A hunk: from kContext lines before this change to kContext lines after
    // the last change that lies within 2 * kContext lines of the previous one.
    size_t start = k >= kContext ? k - kContext : 0;
    size_t end = k;
    // end moves to each later change while the unchanged run since the last one is at most 2 *
    // kContext. Changes at ops 3 and 10 (six unchanged between) share a hunk; changes at 3 and 11
    // (seven between) split into two.
    for (size_t q = k; q < ops.size(); ++q) {
      if (ops[q].kind != ' ') end = q;
      else if (q - end > 2 * kContext) break;
    }
    size_t stop = std::min(ops.size(), end + kContext + 1);
    // Context and removals count toward the old side's length; context and additions count toward
    // the new side's.
    size_t a_len = 0, b_len = 0;
    for (size_t q = start; q < stop; ++q) {
      if (ops[q].kind != '+') ++a_len;
      if (ops[q].kind != '-') ++b_len;
    }
    // A range of one line is written without its length, as diff -u does.
    auto range = [](size_t first, size_t len) {
      // An empty range names the line before it: going from nothing to three lines gives "-0,0
      // +1,3".
      return std::to_string(first + (len ? 1 : 0)) + (len == 1 ? "" : "," + std::to_string(len));
    };
    out += "@@ -" + range(ops[start].ai, a_len) + " +" + range(ops[start].bi, b_len) + " @@\n";
    for (size_t q = start; q < stop; ++q) {
      // Additions are taken from b, and context and removals from a, at the positions recorded for
      // each op.
      const std::string& line = ops[q].kind == '+' ? b[ops[q].bi] : a[ops[q].ai];
      out += std::string(1, ops[q].kind) + line + "\n";
    }
    k = stop;
  }
  return out;
}

std::string template_path(const std::string& framework_dir) {
  return path_join(framework_cmd_dir(framework_dir, "file"), "vantorelle.yaml");
}

void deploy(const DeployHost& host, bool force) {
  // Only used, redacted, in the closing hint; the key's value never enters the workflow.
  std::string key = host.community_key();
  auto [name, version] = release::read_launcher_meta();
  // Relative to the current directory, which is taken as the workspace root.
  const std::string workflows = path_join(".github", "workflows");
  make_dirs(workflows);
  std::string tmpl = template_path(host.framework_dir());
  if (!is_file(tmpl)) throw Error("Workflow template not found: " + tmpl);
  std::string text = read_text_file(tmpl);
  // The key is a repository secret: the committed workflow names it, never
  // holds its value.
  std::string result = inject_env(
      text, {{"APP_NAME", name}, {"BASE_VERSION", version}, {"COMMUNITY_KEY", kCommunityKeySecret}});
  const std::string target = path_join(workflows, "vantorelle.yaml");
  if (is_file(target)) {
    std::string current = read_text_file(target);
    // An identical existing file is written again silently; only a real difference needs force.
    if (current != result) {
      if (!force) {
        // The refusal says what would change, so the edits can be carried
        // over into the template or given up knowingly.
        for (const std::string& line : split(unified_diff(current, result, target), '\n'))
          if (!line.empty()) print_failure(line);
        throw Error(target + " differs from the workflow deploy writes (shown above: - yours, + deploy's); "
                    "run 'tesmor-cmd deploy --force' to overwrite it");
      }
      print_line("Overwriting " + target + ", which had changes of its own (--force)");
    }
  }
  // Written atomically, so an interrupted deploy leaves either the old workflow or the new one in
  // place.
  write_file_atomic(target, result);
  print_line("Deploy project success");
  print_line("The workflow reads COMMUNITY_KEY from a repository secret. Add it once (value: your access key, " +
             redact_secret(key) + ", the one TESMOR_COMMUNITY_KEY or ~/.config/tesmor/community_key holds):");
  print_line("  gh secret set COMMUNITY_KEY    (it asks for the value; or: gh secret set COMMUNITY_KEY < FILE)");
  print_line("or in the repository's Settings > Secrets and variables > Actions > New repository secret.");
}

}  // namespace tesmor::deploy

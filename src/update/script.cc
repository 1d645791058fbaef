#include "update/script.h"

#include <sys/stat.h>

#include <ctime>

#include "core/error.h"
#include "core/fs.h"
#include "core/text.h"
#include "update/state.h"

namespace tesmor::update {

std::string dq_escape(const std::string& path) {
  std::string out;
  out.reserve(path.size());
  for (char c : path) {
    if (c == '\\' || c == '"' || c == '$' || c == '`') out += '\\';
    out += c;
  }
  return out;
}

std::string pgrep_pattern_escape(const std::string& path) {
  std::string re;
  for (char c : path) {
    if (std::string_view("\\^$[]()*+?{}|").find(c) != std::string_view::npos) re += '\\';
    re += c;
  }
  return dq_escape(re);
}

namespace {

// The part of the script that does not depend on the installation. Paths with
// any byte but NUL pass through it as data: they only ever appear inside
// double-quoted expansions.
constexpr const char* kScriptBody = R"SH(pending="$app/.tesmor-update"
log="$app/update_crash.log"
limit="${TESMOR_UPDATE_CONFIRM_SECONDS:-60}"
[ -f "$pending/journal" ] || { rm -f -- "$0"; exit 0; }
echo $$ > "$pending/script.pid"
ops=(); rels=()
{
  IFS= read -r -d '' marker; IFS= read -r -d '' new_version
  IFS= read -r -d '' old_version; IFS= read -r -d '' stage
  while IFS= read -r -d '' op && IFS= read -r -d '' rel; do ops+=("$op"); rels+=("$rel"); done
} < "$pending/journal"
if [ "$marker" != "tesmor-update-journal-1" ]; then
  echo "[Update] unreadable update journal, nothing changed." >> "$log"
  exit 1
fi
backup="$pending/backup"
there() { [ -e "$1" ] || [ -L "$1" ]; }
move() { mkdir -p -- "$(dirname -- "$2")" && mv -f -- "$1" "$2"; }
# A second name for an installed file in the backup (a copy where the file
# system has no hard links).
keep() {
  mkdir -p -- "$(dirname -- "$2")" || return 1
  ln -- "$1" "$2" 2> /dev/null && return 0
  cp -p -- "$1" "$2.part" && mv -f -- "$2.part" "$2"
}
# One step forwards: put keeps the installed file in the backup, then renames
# the staged one over it; add renames the staged file into place; drop moves
# the installed file to the backup. Each can run again after a crash, and the
# path holds the old file or the new one at every moment.
forward() {
  local a="$app/$2" s="$stage/$2" b="$backup/$2"
  if [ "$1" = drop ]; then
    if there "$a" && ! there "$b"; then move "$a" "$b" || return 1; fi
    return 0
  fi
  there "$s" || return 0
  if [ "$1" = put ] && there "$a" && ! there "$b"; then keep "$a" "$b" || return 1; fi
  move "$s" "$a"
}
backward() {
  local a="$app/$2" s="$stage/$2" b="$backup/$2"
  if [ "$1" = add ]; then
    if ! there "$s" && there "$a"; then move "$a" "$s" || return 1; fi
    return 0
  fi
  there "$b" || return 0
  if [ "$1" = put ] && there "$s"; then rm -f -- "$b"; return; fi
  move "$b" "$a"
}
if there "$pending/confirmed"; then
  rm -rf -- "$stage" "$pending"; rm -f -- "$app/.tesmor-bad-version"; rm -f -- "$0"; exit 0
fi
if ! there "$pending/rollback"; then
  if ! there "$pending/applied"; then
    for i in "${!ops[@]}"; do
      if ! forward "${ops[$i]}" "${rels[$i]}" 2>> "$log"; then
        printf '%s' "could not move ${rels[$i]} into place" > "$pending/rollback"
        break
      fi
    done
  fi
fi
if ! there "$pending/rollback"; then
  : > "$pending/applied"
  nohup "$target" > /dev/null 2>&1 < /dev/null &
  pid=$!
  # A journal without a version has no trial: there is nothing to confirm.
  [ -n "$new_version" ] || { rm -rf -- "$stage" "$pending"; rm -f -- "$0"; exit 0; }
  reason=""
  ticks=0
  while ! there "$pending/confirmed"; do
    if ! kill -0 "$pid" 2> /dev/null; then
      wait "$pid"
      status=$?
      there "$pending/confirmed" && break
      reason="version $new_version exited with status $status before its update check"
      break
    fi
    if [ "$ticks" -ge $((limit * 5)) ]; then
      kill -9 "$pid" 2> /dev/null
      reason="version $new_version did not reach its update check within ${limit}s"
      break
    fi
    sleep 0.2
    ticks=$((ticks + 1))
  done
  if [ -z "$reason" ]; then
    rm -rf -- "$stage" "$pending"; rm -f -- "$app/.tesmor-bad-version"; rm -f -- "$0"; exit 0
  fi
  printf '%s' "$reason" > "$pending/rollback"
fi
reason=$(cat -- "$pending/rollback")
for ((i = ${#ops[@]} - 1; i >= 0; i--)); do
  if ! backward "${ops[$i]}" "${rels[$i]}" 2>> "$log"; then
    echo "[Update] could not restore ${rels[$i]}; run update.sh again." >> "$log"
    exit 1
  fi
done
printf '%s' "$new_version" > "$app/.tesmor-bad-version.tmp" && mv -f -- "$app/.tesmor-bad-version.tmp" "$app/.tesmor-bad-version"
{
  printf '===== %s =====\n' "$(date '+%Y-%m-%d %H:%M:%S')"
  printf 'script_path=%s\n' "$0"
  printf '[Update] %s; restored version %s\n\n' "$reason" "$old_version"
} >> "$log"
rm -rf -- "$stage" "$pending"
nohup "$exe" > /dev/null 2>&1 < /dev/null &
rm -f -- "$0")SH";

}  // namespace

std::string update_script_text(const std::string& app_dir, const std::string& new_exe_path,
                               const std::string& exe_path) {
  auto q = [](const std::string& p) { return "\"" + dq_escape(p) + "\""; };
  std::string target = (!new_exe_path.empty() && new_exe_path[0] == '/') ? new_exe_path : exe_path;
  std::string text = "#!/bin/bash\n";
  text += "app=" + q(app_dir) + "\n";
  text += "exe=" + q(exe_path) + "\n";
  text += "target=" + q(target) + "\n";
  text += "while pgrep -f \"" + pgrep_pattern_escape(exe_path) +
          "\" > /dev/null 2>&1; do sleep 1; done\n";
  return text + kScriptBody;
}

std::string write_update_script(const std::string& app_dir, const std::string& new_exe_path,
                                const std::string& exe_path) {
  std::string script_path = app_dir + "/update.sh";
  write_file_atomic(script_path, update_script_text(app_dir, new_exe_path, exe_path));
  if (::chmod(script_path.c_str(), 0755) != 0) throw_os_error(script_path);
  return script_path;
}

std::string crash_log_entry(const std::string& script_path, const std::string& report) {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
  return std::string("===== ") + stamp + " =====\n" + "script_path=" + script_path + "\n" + report +
         "\n";
}

}  // namespace tesmor::update

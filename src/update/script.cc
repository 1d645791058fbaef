/*
 * Builds the bash update script and, for updates staged by hand, the journal it carries out.
 * update_script_text puts the shebang, the app, exe and target assignments and a wait loop for the
 * running executable ahead of a fixed body. The body reads the NUL-separated journal and runs it
 * forwards with finish, or backwards step by step with backward. Marker files in the pending
 * folder (applied, rollback, confirmed) tell a rerun where to pick up. write_update_script stores
 * the text as update.sh. write_folder_update lists the staged files, writes the journal through
 * plan_swap and write_journal, then writes the script.
 */
#include "update/script.h"

#include <sys/stat.h>

#include <ctime>

#include "core/error.h"
#include "core/fs.h"
#include "core/text.h"
#include "update/journal.h"

namespace tesmor::update {

// Inside double quotes, bash still expands only these four characters, so a"b$c becomes a\"b\$c. A
// newline stays literal and needs no escape.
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
    // Regex escaping comes first and dq_escape second, so "a+b" becomes a\+b and then a\\+b in the
    // script text, which bash turns back into the a\+b that pgrep sees.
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
fields=()
if ((BASH_VERSINFO[0] > 4 || (BASH_VERSINFO[0] == 4 && BASH_VERSINFO[1] >= 4))); then
  mapfile -d '' -t fields < "$pending/journal"
else
  while IFS= read -r -d '' f; do fields+=("$f"); done < "$pending/journal"
fi
marker=${fields[0]} new_version=${fields[1]} old_version=${fields[2]} stage=${fields[3]}
ops=(); rels=()
for ((i = 4; i + 1 < ${#fields[@]}; i += 2)); do ops+=("${fields[$i]}"); rels+=("${fields[$((i + 1))]}"); done
unset fields
if [ "$marker" != "tesmor-update-journal-1" ]; then
  echo "[Update] unreadable update journal, nothing changed." >> "$log"
  exit 1
fi
backup="$pending/backup"
there() { [ -e "$1" ] || [ -L "$1" ]; }
# Sets folder to the part of $1 before its last "/" (empty without one).
folder_of() { if [[ "$1" == */* ]]; then folder=${1%/*}; else folder=""; fi; }
ensure_dir() { [ -d "$1" ] || mkdir -p -- "$1"; }
move() { folder_of "$2"; ensure_dir "$folder" && mv -f -- "$1" "$2"; }
# Runs the steps forwards: put keeps the installed file in the backup (a hard
# link, or a copy where the file system has none), then renames the staged one
# over it; add renames the staged file into place; drop moves the installed
# file to the backup. What a step has done is read off the folders, so each can
# run again after a crash, and a path holds its old file or its new one at
# every moment. Steps of one kind in one folder share one ln and one mv.
finish() {
  local i=0 n=${#ops[@]} op dir r f a s b j
  while [ "$i" -lt "$n" ]; do
    op=${ops[$i]}
    r=${rels[$i]}
    dir=${r%/*}
    [[ $dir == "$r" ]] && dir=""
    local keeps=() moves=()
    for ((j = i; j < n && j - i < 500; j++)); do
      r=${rels[$j]}
      f=${r%/*}
      [[ $f == "$r" ]] && f=""
      [[ ${ops[$j]} == "$op" && $f == "$dir" ]] || break
      a="$app/$r" s="$stage/$r" b="$backup/$r"
      if [[ $op == drop ]]; then
        [[ (-e $a || -L $a) && ! -e $b && ! -L $b ]] && moves+=("$a")
      elif [[ -e $s || -L $s ]]; then
        [[ $op == put && (-e $a || -L $a) && ! -e $b && ! -L $b ]] && keeps+=("$a")
        moves+=("$s")
      fi
    done
    local to="$app${dir:+/$dir}" saved="$backup${dir:+/$dir}"
    if [ ${#keeps[@]} -gt 0 ]; then
      ensure_dir "$saved" || return 1
      if ! ln -- "${keeps[@]}" "$saved/" 2> /dev/null; then
        for a in "${keeps[@]}"; do
          b="$saved/${a##*/}"
          there "$b" || { cp -p -- "$a" "$b.part" && mv -f -- "$b.part" "$b"; } || return 1
        done
      fi
    fi
    [ "$op" = drop ] && to=$saved
    if [ ${#moves[@]} -gt 0 ]; then
      ensure_dir "$to" && mv -f -- "${moves[@]}" "$to/" || return 1
    fi
    i=$j
  done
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
  rm -f -- "$pending/journal"; rm -rf -- "$stage" "$pending"; rm -f -- "$app/.tesmor-bad-version"; rm -f -- "$0"; exit 0
fi
if ! there "$pending/rollback"; then
  if ! there "$pending/applied" && ! finish 2> "$pending/errors"; then
    cat -- "$pending/errors" >> "$log"
    printf '%s' "could not move the new files into place" > "$pending/rollback"
  fi
fi
if ! there "$pending/rollback"; then
  : > "$pending/applied"
  nohup "$target" > /dev/null 2>&1 < /dev/null &
  pid=$!
  # A journal without a version has no trial: there is nothing to confirm.
  [ -n "$new_version" ] || { rm -f -- "$pending/journal"; rm -rf -- "$stage" "$pending"; rm -f -- "$0"; exit 0; }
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
    rm -f -- "$pending/journal"; rm -rf -- "$stage" "$pending"; rm -f -- "$app/.tesmor-bad-version"; rm -f -- "$0"; exit 0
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
rm -f -- "$pending/journal"; rm -rf -- "$stage" "$pending"
nohup "$exe" > /dev/null 2>&1 < /dev/null &
rm -f -- "$0")SH";

}  // namespace

std::string update_script_text(const std::string& app_dir, const std::string& new_exe_path,
                               const std::string& exe_path) {
  auto q = [](const std::string& p) { return "\"" + dq_escape(p) + "\""; };
  // The new executable is started only when its path is absolute; an empty or relative
  // new_exe_path makes the script restart exe_path.
  std::string target = (!new_exe_path.empty() && new_exe_path[0] == '/') ? new_exe_path : exe_path;
  std::string text = "#!/bin/bash\n";
  text += "app=" + q(app_dir) + "\n";
  text += "exe=" + q(exe_path) + "\n";
  text += "target=" + q(target) + "\n";
  // This polls once a second while any process whose full command line matches exe_path runs, so
  // the swap starts only after the application has exited.
  text += "while pgrep -f \"" + pgrep_pattern_escape(exe_path) +
          "\" > /dev/null 2>&1; do sleep 1; done\n";
  // The body relies on $app, $exe and $target, so it must come after the assignments.
  return text + kScriptBody;
}

std::string write_update_script(const std::string& app_dir, const std::string& new_exe_path,
                                const std::string& exe_path) {
  // The name is fixed, and is_update_bookkeeping_name keeps update.sh out of local file scans.
  std::string script_path = app_dir + "/update.sh";
  write_file_atomic(script_path, update_script_text(app_dir, new_exe_path, exe_path));
  // The mode is set after the atomic write, so the script can be run directly. A failure throws
  // with the script's path.
  if (::chmod(script_path.c_str(), 0755) != 0) throw_os_error(script_path);
  return script_path;
}

std::string crash_log_entry(const std::string& script_path, const std::string& report) {
  std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  char stamp[32];
  // The 19-character stamp fits the buffer. The frame line and the "script_path=" line match what
  // the script itself appends to update_crash.log on a rollback.
  std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
  return std::string("===== ") + stamp + " =====\n" + "script_path=" + script_path + "\n" + report +
         "\n";
}

std::string write_folder_update(const std::string& app_dir, const std::string& stage,
                                const std::vector<std::string>& to_delete,
                                const std::string& manifest_name, const std::string& new_exe_path,
                                const std::string& exe_path) {
  std::vector<std::string> puts;
  std::string prefix = stage + "/";
  walk(stage, [&](const std::string& dir, std::vector<std::string>&, std::vector<std::string>& files) {
    // A nested folder's path starts with stage plus "/", so stage/data/x.txt becomes "data/x.txt";
    // files directly in stage get no prefix.
    std::string rel_dir = dir.size() > stage.size() ? dir.substr(prefix.size()) + "/" : "";
    for (const std::string& name : files) puts.push_back(rel_dir + name);
  });
  // The executable is named to plan_swap only when it lies directly in app_dir. A path in a
  // subfolder or elsewhere gives "".
  std::string exe_rel = dir_name(new_exe_path) == app_dir ? base_name(new_exe_path) : "";
  // Empty versions make the script skip the trial run: it starts target and cleans up without
  // waiting for a confirmation. The callback reports whether a path is installed now, counting
  // symbolic links; as the swap test shows, this decides between a put step and an add step.
  write_journal(app_dir, plan_swap("", "", stage, puts, to_delete, manifest_name, exe_rel,
                                   [&](const std::string& rel) { return path_lexists(app_dir + "/" + rel); }));
  return write_update_script(app_dir, new_exe_path, exe_path);
}

}  // namespace tesmor::update

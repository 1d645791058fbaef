#include "update/check.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <thread>

#include "core/baseurl.h"
#include "core/error.h"
#include "core/fs.h"
#include "core/json.h"
#include "core/output.h"
#include "core/process.h"
#include "core/secrets.h"
#include "core/text.h"
#include "core/utf8.h"
#include "core/version.h"
#include "release/manifest.h"
#include "update/diff.h"
#include "update/download.h"
#include "update/installation.h"
#include "update/journal.h"
#include "update/manifest_bounds.h"
#include "update/script.h"
#include "sign/minisign.h"
#include "sign/release_claims.h"
#include "update/trust.h"
#include "update/verify.h"

namespace tesmor::update {

CheckEnv CheckEnv::current() {
  CheckEnv env;
  env.exe_path = update::exe_path();
  env.app_dir = update::app_dir(env.exe_path);
  env.base_url = baseurl();
  env.platform = detect_platform();
  env.spawn = [](const std::vector<std::string>& argv, const std::string& cwd) {
    spawn_detached(argv, cwd);
  };
  env.reach = [](const std::string& url, double timeout) { return can_reach_server(url, timeout); };
  env.clock = Clock::real();
  return env;
}

std::string default_update_url(const std::string& base_url) { return base_url + "auth/"; }

std::string update_url_for(const std::string& base_url, const std::string& community_key) {
  if (community_key.empty()) return default_update_url(base_url);
  return std::string(rstrip_char(base_url, '/')) + "/" + community_key + "/media/update/";
}

namespace {

std::string text_of(const rapidjson::Value& v) { return {v.GetString(), v.GetStringLength()}; }

}  // namespace


namespace {

// The error report of the crash log: kind, text, and where it happened.
std::string error_report(const std::exception& e, const std::string& script_path) {
  std::string kind = "Exception";
  if (auto* os = dynamic_cast<const OsError*>(&e)) kind = os_error_name(os->code());
  return kind + ": " + e.what() + "\n" + "Traceback (most recent call last):\n" +
         "  in check_update: hand-off to the update script\n" +
         "  in spawn: bash " + script_path + "\n";
}

// Appends an entry to update_crash.log; errors are ignored.
void append_crash_log(const std::string& app_dir, const std::string& entry) {
  try {
    std::string log_path = app_dir + "/update_crash.log";
    int fd = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (fd < 0) throw_os_error(log_path);
    File log(fd, log_path);
    log.write_all(entry);
  } catch (const std::exception&) {
  }
}

// Writes update.sh and starts it; false (after reporting) when it cannot be
// written or started.
bool start_script(const std::string& app_name, const std::string& app_dir, const CheckEnv& env) {
  std::string script_path = app_dir + "/update.sh";
  try {
    write_update_script(app_dir, app_dir + "/" + app_name, env.exe_path);
    env.spawn({"bash", script_path}, app_dir);
    return true;
  } catch (const std::exception& e) {
    std::string tb = error_report(e, script_path);
    print_line("[Update] FATAL: failed to start update script.\n" + tb);
    append_crash_log(app_dir, crash_log_entry(script_path, tb));
    ::unlink(script_path.c_str());
    return false;
  }
}

// Writes the journal of the swap and starts update.sh; false (after
// reporting and cleaning up) when that fails.
bool hand_off(const std::string& app_name, const std::string& app_dir, const Journal& journal,
              std::optional<uint64_t> sequence, const Ui& ui, const CheckEnv& env) {
  bool started = false;
  try {
    // The sequence first: whenever a journal is there, so is its number.
    if (sequence) note_pending_sequence(app_dir, *sequence);
    write_journal(app_dir, journal);
    started = start_script(app_name, app_dir, env);
  } catch (const std::exception& e) {
    std::string script_path = app_dir + "/update.sh";
    std::string tb = error_report(e, script_path);
    print_line("[Update] FATAL: failed to start update script.\n" + tb);
    append_crash_log(app_dir, crash_log_entry(script_path, tb));
  }
  if (!started) {
    remove_tree_noexcept(pending_dir(app_dir));
    ui.status("Update script failed to start, skipping (see update_crash.log)");
    return false;
  }
  env.clock.sleep(env.settle_seconds);
  return true;
}

// True while the update.sh that wrote its process number into the pending
// folder still runs.
bool script_running(const std::string& app_dir) {
  std::string pid;
  try {
    pid = std::string(strip(read_file(pending_dir(app_dir) + "/script.pid")));
  } catch (const std::exception&) {
    return false;
  }
  if (pid.empty() || pid.find_first_not_of("0123456789") != std::string::npos) return false;
  try {
    return read_file("/proc/" + pid + "/cmdline").find("update.sh") != std::string::npos;
  } catch (const std::exception&) {
    return false;
  }
}

// The version that failed to start after an earlier update ("" when none).
std::string bad_version(const std::string& app_dir) {
  try {
    return read_file(app_dir + "/" + kBadVersionFile);
  } catch (const std::exception&) {
    return "";
  }
}

// What a finished swap leaves behind when its clean-up is cut short (the
// journal already gone): the backup, the markers and update.sh. Nothing runs
// on them any more. A folder holding only a stage (and the scratch folder of
// the patch and compressed downloads) is a download cut off by an exit and
// stays to be resumed; a bad-version mark naming the running
// version is stale, since that version has started.
void remove_leftovers(const std::string& app_dir, const std::string& version) {
  std::string pending = pending_dir(app_dir);
  if (is_dir(pending)) {
    bool download_only = true;
    try {
      for (const std::string& name : list_dir(pending)) download_only = download_only && (name == "stage" || name == "cheaper");
    } catch (const std::exception&) {
    }
    if (!download_only) {
      print_line("[Update] Removing what the last update left behind");
      remove_tree_noexcept(pending);
    }
  }
  ::unlink((app_dir + "/update.sh").c_str());
  ::unlink((app_dir + "/" + kBadVersionFile + ".tmp").c_str());
  if (!version.empty() && bad_version(app_dir) == version)
    ::unlink((app_dir + "/" + kBadVersionFile).c_str());
}

enum class Recovery {
  kNone,      // nothing was pending
  kContinue,  // the check goes on
  kSkip,      // the check ends with false
  kHandOff,   // update.sh runs again: the caller must exit
};

// Deals with an update whose swap is recorded but not done with, before
// anything else looks at the installation: confirms a new version on trial,
// or has update.sh finish (or undo) an interrupted swap, or, when it cannot be
// started, does that here.
Recovery recover(const std::string& app_name, const std::string& version, const Ui& ui,
                 const CheckEnv& env) {
  const std::string& app_dir = env.app_dir;
  std::string pending = pending_dir(app_dir);
  if (!is_file(pending + "/journal")) {
    remove_leftovers(app_dir, version);
    return Recovery::kNone;
  }
  Journal j;
  try {
    j = read_journal(app_dir);
  } catch (const std::exception& e) {
    print_line(std::string("[Update] Unreadable update journal, skipping: ") + e.what());
    return Recovery::kSkip;
  }
  bool running = script_running(app_dir);
  bool on_trial = path_lexists(pending + "/applied") && !path_lexists(pending + "/rollback");
  if (on_trial && version == j.new_version) {
    // This is the new version, started by the swap: it got this far.
    commit_pending_sequence(app_dir);
    write_file_atomic(pending + "/confirmed", "");
    print_line("[Update] Version " + version + " started; the update is complete");
    if (!running) {
      remove_tree(pending);
      ::unlink((app_dir + "/update.sh").c_str());
      ::unlink((app_dir + "/" + kBadVersionFile).c_str());
      return Recovery::kContinue;
    }
    // update.sh removes the backup within a moment.
    for (int i = 0; i < 50 && path_lexists(pending); ++i) env.clock.sleep(0.1);
    return path_lexists(pending) ? Recovery::kSkip : Recovery::kContinue;
  }
  if (running) {
    print_line("[Update] An update is being applied; exiting so that it can finish");
    return Recovery::kHandOff;
  }
  print_line("[Update] Finishing an interrupted update to " + j.new_version);
  ui.status("Finishing the update...");
  if (start_script(app_name, app_dir, env)) {
    env.clock.sleep(env.settle_seconds);
    return Recovery::kHandOff;
  }
  // No script: settle the swap here, forwards unless it was being undone.
  try {
    if (path_lexists(pending + "/rollback")) {
      undo_swap(app_dir, j);
    } else {
      finish_swap(app_dir, j);
      commit_pending_sequence(app_dir);
    }
    remove_tree(pending);
  } catch (const std::exception& e) {
    print_line(std::string("[Update] Could not finish the interrupted update: ") + e.what());
  }
  return Recovery::kSkip;
}

// A new file takes the place of an installed one with that file's
// permissions (an executable stays executable); a file new to the
// installation gets the usual ones, and the application's executable is
// executable. (Should this fail, a new version that cannot start is put
// back by the trial.)
void keep_mode(const std::string& installed, const std::string& staged, bool executable) {
  struct stat st;
  mode_t mode = ::stat(installed.c_str(), &st) == 0 ? st.st_mode & 07777
                                                    : (executable ? 0755 : 0644);
  (void)::chmod(staged.c_str(), mode);
}

// The files an update never deletes, whatever the manifests say: the running
// executable, build.json, the release manifest and the update script.
void drop_kept_files(std::vector<std::string>& to_delete, const std::string& app_dir,
                     const std::string& exe_path, const std::string& manifest_name) {
  std::string exe_rel;
  if (starts_with(exe_path, app_dir + "/")) exe_rel = exe_path.substr(app_dir.size() + 1);
  std::erase_if(to_delete, [&](const std::string& rel) {
    return rel == exe_rel || rel == "build.json" || rel == manifest_name || rel == "update.sh";
  });
}

void report_fetch_failure(const Failure& f, const Ui& ui) {
  std::string line, status;
  switch (f.kind) {
    case FailureKind::kStatus:
      status = "Update check failed: HTTP " + std::to_string(f.status) + ", skipping";
      line = "[Update] " + status;
      break;
    case FailureKind::kUrl:
    case FailureKind::kTimeoutOrOs: {
      std::string reason = f.kind == FailureKind::kUrl ? first_chars(f.reason, 40)
                                                       : f.name + ": " + first_chars(f.text, 40);
      status = "Update check failed: network error, skipping";
      line = "[Update] " + status + " (" + reason + ")";
      break;
    }
    case FailureKind::kOther:
      status = "Update check failed: server unresponsive, skipping";
      line = "[Update] " + status + " (" + first_chars(f.text, 60) + ")";
      break;
  }
  print_line(line);
  ui.status(status);
}

// What the steps of one check hand on to the next.
struct Check {
  const std::string& app_name;
  const std::string& version;
  const Ui& ui;
  const CheckEnv& env;
  Transport& transport;

  BuildInfo build;
  std::string community_key;
  std::string update_url;
  std::string manifest_name;
  std::string manifest_url;
  std::optional<JsonFile> local_file;
  std::vector<std::string> ignore_patterns;
  rapidjson::Document remote;
  std::string remote_raw;
  std::string remote_ver;
  std::string file_base_url;
  bool pair_reread = false;  // the manifest was read again for its signatures
  double signature_deadline = 0;  // when reading signatures must end (0: not begun)
  Plan plan;
  std::string stage;
  std::optional<uint64_t> sequence;  // of the signed release to install

  const std::string& app_dir() const { return env.app_dir; }
  const Platform& platform() const { return env.platform; }
  const rapidjson::Document& local_manifest() { return local_file->doc(); }
  const rapidjson::Value& remote_files() const { return remote["files"]; }
  // A URL as the log shows it: the access key redacted.
  std::string shown(const std::string& url) const { return redact_in(url, community_key); }
};

// Every refusal of a served release ends here: one log line with the
// reason, and the status text.
void refuse(const Check& c, const std::string& reason, const std::string& status) {
  print_line("[Update] Update refused: " + reason + ", skipping");
  c.ui.status(status);
}

// An update left pending by an earlier start, settled first: the check's
// result when that ends it, nothing when the check goes on.
std::optional<bool> settle_pending(const Check& c) {
  Recovery recovery;
  try {
    recovery = recover(c.app_name, c.version, c.ui, c.env);
  } catch (const HostError&) {  // a widget's own error ends the check
    throw;
  } catch (const std::exception& e) {
    print_line(std::string("[Update] Could not settle the last update, skipping: ") + e.what());
    recovery = Recovery::kSkip;
  }
  switch (recovery) {
    case Recovery::kHandOff: return true;
    case Recovery::kSkip: return false;
    case Recovery::kNone:
    case Recovery::kContinue: break;
  }
  return std::nullopt;
}

// Fetch, first half: what the installation says about itself (build.json,
// the local manifest, the ignore rule). False when there is no usable local
// manifest.
bool read_installation(Check& c) {
  c.build = load_build_info(c.app_dir());
  c.community_key = c.build.community_key.value_or("");
  c.update_url = update_url_for(c.build.server_url.value_or(c.env.base_url), c.community_key);
  const Platform& p = c.platform();
  c.manifest_name = release::manifest_file_name(c.app_name, p.os, p.arch);
  c.manifest_url = c.update_url + c.manifest_name;
  print_line("[Update] Detected platform: " + p.os + " " + p.arch + " (" + p.display + ")");
  print_line("[Update] Manifest file name: " + c.manifest_name);
  print_line("[Update] Manifest URL: " + c.shown(c.manifest_url));
  try {
    c.local_file.emplace(c.app_dir() + "/" + c.manifest_name);
  } catch (const std::exception&) {
    return false;  // missing, unreadable, not UTF-8 or not JSON
  }
  c.ignore_patterns = read_gitignore(c.app_dir());
  return true;
}

// Fetch, second half: the reachability pre-check, then the remote manifest.
// False (after reporting) when either fails.
bool fetch_remote(Check& c) {
  c.ui.status("Checking for updates...");
  if (!c.env.reach(c.update_url, 2.0)) {
    print_line("[Update] Update check failed: network unreachable, skipping (server unreachable, pre-check 2s)");
    c.ui.status("Update check failed: network unreachable, skipping");
    return false;
  }
  print_line("[Update] Downloading remote manifest: " + c.shown(c.manifest_url));
  try {
    double t0 = c.transport.clock().now();
    c.transport.fetch_manifest(c.manifest_url, c.remote, 3, &c.remote_raw);
    double size_kb = static_cast<double>(line_json_chars(c.remote)) / 1024;
    double elapsed = c.transport.clock().now() - t0;
    print_line("[Update] Remote manifest downloaded: " + format_fixed(size_kb, 1) + "KB (" +
               format_fixed(elapsed, 1) + "s)");
  } catch (const HostError&) {  // a widget's own error ends the check
    throw;
  } catch (...) {
    report_fetch_failure(classify_current_exception(), c.ui);
    return false;
  }
  return true;
}

bool refused(Check& c);

// Refuse, last: with release keys in build.json, the manifest must carry a
// valid signature by one of them that the installation has not seen
// revoked, for this release and area, not expired, and not older than the
// release the installation last moved to. True (after reporting) when it
// does not. Revocations a verified release carries are remembered at once.
// A publisher puts the signatures up just before the manifest, so a pair
// read during that moment may not match: both are read once more.
bool signature_refused(Check& c) {
  const auto& keys = c.build.public_keys;
  if (!keys) return false;
  const Platform& p = c.platform();
  bool damaged = false;
  TrustState trust = read_trust(c.app_dir(), &damaged);
  if (damaged) print_line(std::string("[Update] ") + kTrustFile + " is damaged; using what is readable of it");
  sign::ClaimsExpected expected{c.app_name, c.remote_ver, p.os, p.arch, std::nullopt, trust.sequence,
                                c.env.unix_now()};
  if (!c.community_key.empty()) expected.area = sign::area_id(c.community_key);
  // All signature files of the release share one manifest time-out.
  // (the second reading of a pair too).
  if (c.signature_deadline == 0) c.signature_deadline = c.transport.clock().now() + kManifestSeconds;
  const double deadline = c.signature_deadline;
  Verdict v = verify_release(*keys, trust.revoked, c.manifest_url, c.remote_raw, expected,
                             [&](const std::string& url) {
                               double left = deadline - c.transport.clock().now();
                               if (left <= 0) throw Error("time-out for the signature files spent");
                               return c.transport.fetch_small(url, sign::kMaxSignatureFileBytes, left);
                             });
  if (!v.refusal.empty() && v.key_id.empty() && !c.pair_reread &&
      deadline - c.transport.clock().now() >= kManifestSeconds / 2) {
    c.pair_reread = true;
    print_line("[Update] " + c.shown(v.refusal) + ", reading the manifest and its signatures again");
    c.transport.wait(1);
    try {
      c.transport.fetch_manifest(c.manifest_url, c.remote, 1, &c.remote_raw);
    } catch (const HostError&) {
      throw;
    } catch (...) {
      report_fetch_failure(classify_current_exception(), c.ui);
      return true;
    }
    return refused(c);
  }
  if (!v.key_id.empty() && !v.claims.revoked.empty()) {
    try {
      if (remember_revoked(c.app_dir(), v.claims.revoked))
        print_line("[Update] Signing keys revoked by the release (never trusted again): " +
                   join(v.claims.revoked, ", "));
    } catch (const std::exception& e) {
      print_line(std::string("[Update] Could not record revoked signing keys: ") + e.what());
    }
  }
  if (!v.refusal.empty()) {
    refuse(c, c.shown(v.refusal),
           v.key_id.empty() ? "Update check failed: release signature not valid, skipping"
                            : "Update check failed: release refused, skipping");
    return true;
  }
  c.sequence = v.claims.sequence;
  print_line("[Update] Release signature verified (key " + v.key_id + ", sequence " +
             std::to_string(v.claims.sequence.value_or(0)) + ")");
  return false;
}

// Refuse: true (after reporting) when the remote release is not to be
// installed: another application's, unusable, the running version, the
// version that failed to start before, or not signed by a trusted key.
bool refused(Check& c) {
  std::string refusal = remote_manifest_refusal(c.remote, c.app_name);
  if (!refusal.empty()) {
    refuse(c, refusal, "Update check failed: server unresponsive, skipping");
    return true;
  }
  c.remote_ver = text_of(c.remote["version"]);
  const std::string& remote_ver = c.remote_ver;
  if (remote_ver == c.version) {
    print_line("[Update] Version matches (binary " + c.version + " == remote " + remote_ver +
               "), skipping hash scan");
    c.ui.bar(0);
    c.ui.status("Already up to date");
    return true;
  }
  std::string bad = bad_version(c.app_dir());
  if (!bad.empty() && bad == remote_ver) {
    refuse(c, "version " + remote_ver + " failed to start after an earlier update (see update_crash.log)",
           "Version " + remote_ver + " failed to start before, skipping");
    return true;
  }
  return signature_refused(c);
}

// Probe: a HEAD request for the release's first file shows that its version
// folder is served. False (after reporting) when it is not.
bool probe(Check& c) {
  c.file_base_url = c.update_url +
                    release::version_folder_name(c.app_name, c.remote_ver, c.platform().display) + "/";
  const rapidjson::Value& remote_files = c.remote_files();
  if (remote_files.MemberCount() == 0) return true;
  std::string probe_path = text_of(remote_files.MemberBegin()->name);
  std::string probe_url = c.file_base_url + probe_path;
  auto [ok, reason] = c.transport.url_head_ok(probe_url, 5.0, 2);
  if (!ok) {
    std::string err = reason == "HTTP 404" || reason == "HTTP 403"
                          ? "Server version directory not found (" + c.remote_ver + "), skipping update"
                          : "Update probe failed (" + reason + "), skipping update";
    print_line("[Update] " + err + " probe=" + c.shown(probe_url));
    c.ui.status(err);
    return false;
  }
  print_line("[Update] Remote version folder verified via HEAD: " + probe_path + " (" + reason + ")");
  return true;
}

// Reports the update found: its version, and whether it goes up or down.
void announce(Check& c) {
  const rapidjson::Document& local_manifest = c.local_manifest();
  std::string local_ver = "?";
  if (local_manifest.IsObject()) {
    auto it = local_manifest.FindMember("version");
    if (it != local_manifest.MemberEnd())
      local_ver = it->value.IsString() ? text_of(it->value) : to_line_json(it->value);
  }
  // Ordered as the server orders releases: "1.10" comes after "1.9".
  std::string direction = compare_versions(c.remote_ver, c.version) < 0 ? "rollback" : "upgrade";
  c.ui.status("New version " + c.remote_ver + " found (" + direction + "), updating...");
  c.ui.bar(0);
  print_line("[Update] " + direction + " needed: binary=" + c.version + " local_manifest=" + local_ver +
             " remote=" + c.remote_ver);
}

// Plan: which files to download and which to delete, the kept files left
// out. False when there is nothing to do or a swap is still being finished.
bool plan(Check& c) {
  const rapidjson::Document& local_manifest = c.local_manifest();
  const rapidjson::Value& remote_files = c.remote_files();
  c.plan = compute_plan(c.app_dir(), local_manifest, remote_files, c.ignore_patterns);
  drop_kept_files(c.plan.to_delete, c.app_dir(), c.env.exe_path, c.manifest_name);
  const rapidjson::Value* local_files = object_member(local_manifest, "files");
  std::string local_count = local_files ? std::to_string(local_files->MemberCount()) : "N/A";
  print_line("[Update] diff stats: to_download=" + std::to_string(c.plan.to_download.size()) +
             "  to_delete(B\u2212A)=" + std::to_string(c.plan.to_delete.size()) +
             "  (remote.files=" + std::to_string(remote_files.MemberCount()) +
             "  local.files=" + local_count + ")");
  if (c.plan.to_download.empty() && c.plan.to_delete.empty()) return false;
  if (path_lexists(pending_dir(c.app_dir()) + "/journal")) {
    print_line("[Update] The last update is still being finished, skipping");
    return false;
  }
  return true;
}

// Downloads the planned files into the stage folder. False (after
// reporting) when that fails.
bool download(Check& c) {
  const std::string pending = pending_dir(c.app_dir());
  c.stage = pending + "/stage";
  // Without a journal, only the stage of an earlier download is of use; a
  // backup or markers left by an update whose cleanup was cut short go.
  if (is_dir(pending)) {
    for (const std::string& name : list_dir(pending))
      if (name != "stage") remove_tree_noexcept(pending + "/" + name);
  }
  DeltaSource cheaper{delta::parse_index(c.remote), c.update_url};
  return download_plan(c.app_dir(), c.stage, c.manifest_name, c.remote_raw, c.remote_files(),
                       c.file_base_url, c.plan.to_download, c.ui, c.transport,
                       cheaper.index.files.empty() ? nullptr : &cheaper);
}

// The swap of the downloaded files: the staged files (with the modes of
// the files they replace) and the release manifest go in, the planned
// deletions and an executable renamed by the release go out.
Journal journal_of(const Check& c) {
  const std::string& app_dir = c.app_dir();
  std::vector<std::string> puts;
  for (const DownloadItem& item : c.plan.to_download) {
    puts.push_back(item.path);
    keep_mode(app_dir + "/" + item.path, c.stage + "/" + item.path, item.path == c.app_name);
  }
  if (is_file(c.stage + "/" + c.manifest_name)) puts.push_back(c.manifest_name);
  std::vector<std::string> drops = c.plan.to_delete;
  // An executable whose name changes with the release: the old one goes.
  const std::string& exe_path = c.env.exe_path;
  std::string exe_name = base_name(exe_path);
  if (dir_name(exe_path) == app_dir && to_lower_ascii(exe_name) != to_lower_ascii(c.app_name) &&
      std::find(drops.begin(), drops.end(), exe_name) == drops.end())
    drops.push_back(exe_name);
  return plan_swap(c.remote_ver, c.version, c.stage, puts, drops, c.manifest_name, c.app_name,
                   [&](const std::string& rel) { return path_lexists(app_dir + "/" + rel); });
}

// The steps in their order.
bool run_check(Check& c) {
  const std::string& app_name = c.app_name;
  const Ui& ui = c.ui;
  const CheckEnv& env = c.env;
  if (std::optional<bool> settled = settle_pending(c)) return *settled;
  if (!read_installation(c) || !fetch_remote(c)) return false;
  if (refused(c) || !probe(c)) return false;
  announce(c);
  if (!plan(c) || !download(c)) return false;
  return hand_off(app_name, env.app_dir, journal_of(c), c.sequence, ui, env);
}

}  // namespace

bool check_update(const std::string& app_name, const std::string& version, const Ui& ui,
                  const CheckEnv& env, Transport& transport) {
  Check c{app_name, version, ui, env, transport};
  // Nothing the server sends, the disk does or a widget raises stops the
  // application from starting: any error ends the check with "no update".
  std::string why;
  try {
    return run_check(c);
  } catch (const std::exception& e) {
    why = e.what();
  } catch (...) {
    why = "unknown error";
  }
  try {
    print_line("[Update] Update check failed: " + first_chars(c.shown(why), 200) + ", skipping");
  } catch (...) {
  }
  return false;
}

bool check_update_in(const std::string& app_dir, const std::string& app_name, const std::string& version) {
  CheckEnv env = CheckEnv::current();
  env.app_dir = absolute_path(app_dir);
  env.exe_path = env.app_dir + "/" + app_name;
  Transport transport;
  return check_update(app_name, version, Ui(), env, transport);
}

}  // namespace tesmor::update

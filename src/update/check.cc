#include "update/check.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <thread>

#include "core/baseurl.h"
#include "core/error.h"
#include "core/fs.h"
#include "core/json.h"
#include "core/output.h"
#include "core/process.h"
#include "core/text.h"
#include "core/utf8.h"
#include "release/manifest.h"
#include "update/script.h"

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

size_t line_json_chars(const rapidjson::Value& v) {
  switch (v.GetType()) {
    case rapidjson::kObjectType: {
      size_t n = 2 + (v.MemberCount() ? 4 * v.MemberCount() - 2 : 0);
      for (auto& m : v.GetObject()) n += line_json_chars(m.name) + line_json_chars(m.value);
      return n;
    }
    case rapidjson::kArrayType: {
      size_t n = 2 + (v.Size() ? 2 * v.Size() - 2 : 0);
      for (auto& e : v.GetArray()) n += line_json_chars(e);
      return n;
    }
    case rapidjson::kStringType: {
      size_t n = 2;
      const char* s = v.GetString();
      for (size_t i = 0, len = v.GetStringLength(); i < len; ++i) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        if (c == '"' || c == '\\' || c == '\b' || c == '\f' || c == '\n' || c == '\r' || c == '\t') n += 2;
        else if (c < 0x20) n += 6;
        else if ((c & 0xC0) != 0x80) n += 1;
      }
      return n;
    }
    default:
      return utf8_length(to_line_json(v));
  }
}

namespace {

// The error report of the crash log: kind, text, and where it happened.
std::string error_report(const std::exception& e, const std::string& script_path) {
  std::string kind = "Exception";
  if (auto* os = dynamic_cast<const OsError*>(&e)) kind = os_error_name(os->code());
  return kind + ": " + e.what() + "\n" + "Traceback (most recent call last):\n" +
         "  in check_update: hand-off to the update script\n" +
         "  in spawn: bash " + script_path + "\n";
}

// Starts update.sh; false (after reporting and cleaning up) when it cannot be
// started.
bool hand_off(const std::string& app_name, const std::string& app_dir, const std::string& temp_dir,
              const std::vector<std::string>& to_delete, const std::string& manifest_name,
              const Ui& ui, const CheckEnv& env) {
  std::string new_exe_path = app_dir + "/" + app_name;
  std::string script_path = generate_update_script_for(app_dir, temp_dir, to_delete, manifest_name,
                                                       new_exe_path, env.exe_path);
  bool started = false;
  try {
    env.spawn({"bash", script_path}, app_dir);
    started = true;
  } catch (const std::exception& e) {
    std::string tb = error_report(e, script_path);
    print_line("[Update] FATAL: failed to start update script.\n" + tb);
    try {
      std::string log_path = app_dir + "/update_crash.log";
      int fd = ::open(log_path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
      if (fd < 0) throw_os_error(log_path);
      File log(fd, log_path);
      log.write_all(crash_log_entry(script_path, tb));
    } catch (const std::exception&) {
    }
  }
  if (!started) {
    remove_tree_noexcept(temp_dir);
    ::unlink(script_path.c_str());
    ui.status("Update script failed to start, skipping (see update_crash.log)");
    return false;
  }
  std::this_thread::sleep_for(std::chrono::duration<double>(env.settle_seconds));
  return true;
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

}  // namespace

bool check_update(const std::string& app_name, const std::string& version, const Ui& ui,
                  const CheckEnv& env, Transport& transport) {
  const std::string& app_dir = env.app_dir;
  std::string update_url = update_url_for(load_server_url(app_dir).value_or(env.base_url),
                                          load_community_key(app_dir).value_or(""));
  const Platform& p = env.platform;
  std::string manifest_name = release::manifest_file_name(app_name, p.os, p.arch);
  print_line("[Update] Detected platform: " + p.os + " " + p.arch + " (" + p.display + ")");
  print_line("[Update] Manifest file name: " + manifest_name);
  print_line("[Update] Manifest URL: " + update_url + manifest_name);

  std::string local_manifest_path = app_dir + "/" + manifest_name;
  std::optional<JsonFile> local_file;
  try {
    local_file.emplace(local_manifest_path);
  } catch (const std::exception&) {
    return false;  // missing, unreadable, not UTF-8 or not JSON
  }
  const rapidjson::Document& local_manifest = local_file->doc();
  std::vector<std::string> ignore_patterns = read_gitignore(app_dir);
  ui.status("Checking for updates...");

  if (!can_reach_server(update_url, 2.0)) {
    print_line("[Update] Update check failed: network unreachable, skipping (server unreachable, pre-check 2s)");
    ui.status("Update check failed: network unreachable, skipping");
    return false;
  }

  std::string manifest_url = update_url + manifest_name;
  print_line("[Update] Downloading remote manifest: " + manifest_url);
  rapidjson::Document remote;
  try {
    auto t0 = std::chrono::steady_clock::now();
    transport.fetch_manifest(manifest_url, remote, 3);
    double size_kb = static_cast<double>(line_json_chars(remote)) / 1024;
    double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    print_line("[Update] Remote manifest downloaded: " + format_fixed(size_kb, 1) + "KB (" +
               format_fixed(elapsed, 1) + "s)");
  } catch (const HostError&) {  // a widget's own error goes to the caller
    throw;
  } catch (...) {
    report_fetch_failure(classify_current_exception(), ui);
    return false;
  }

  const rapidjson::Value& remote_app = remote["app_name"];
  if (!remote_app.IsString() || text_of(remote_app) != app_name) return false;
  const rapidjson::Value& remote_ver_v = remote["version"];
  const rapidjson::Value& remote_files = remote["files"];
  // A version that is not text, or a path that would leave the application
  // or the temporary folder, makes the whole manifest unusable.
  std::string refusal;
  if (!remote_ver_v.IsString()) {
    refusal = std::string("'version' field is not a str, got ") + json_type_name(remote_ver_v);
  } else {
    for (auto& m : remote_files.GetObject()) {
      std::string_view key(m.name.GetString(), m.name.GetStringLength());
      if (!is_safe_manifest_path(key)) {
        refusal = "unsafe path in remote manifest: " + py_repr(std::string(key));
        break;
      }
    }
  }
  if (!refusal.empty()) {
    print_line("[Update] Update check failed: server unresponsive, skipping (" +
               first_chars(refusal, 60) + ")");
    ui.status("Update check failed: server unresponsive, skipping");
    return false;
  }
  std::string remote_ver = text_of(remote_ver_v);
  if (remote_ver == version) {
    print_line("[Update] Version matches (binary " + version + " == remote " + remote_ver +
               "), skipping hash scan");
    ui.bar(0);
    ui.status("Already up to date");
    return false;
  }

  std::string file_base_url =
      update_url + release::version_folder_name(app_name, remote_ver, p.display) + "/";
  if (remote_files.MemberCount() > 0) {
    std::string probe_path = text_of(remote_files.MemberBegin()->name);
    std::string probe_url = file_base_url + probe_path;
    auto [ok, reason] = transport.url_head_ok(probe_url, 5.0, 2);
    if (!ok) {
      std::string err = reason == "HTTP 404"
                            ? "Server version directory not found (" + remote_ver + "), skipping update"
                            : "Update probe failed (" + reason + "), skipping update";
      print_line("[Update] " + err + " probe=" + probe_url);
      ui.status(err);
      return false;
    }
    print_line("[Update] Remote version folder verified via HEAD: " + probe_path + " (" + reason + ")");
  }

  std::string local_ver = "?";
  if (local_manifest.IsObject()) {
    auto it = local_manifest.FindMember("version");
    if (it != local_manifest.MemberEnd())
      local_ver = it->value.IsString() ? text_of(it->value) : to_line_json(it->value);
  }
  std::string direction = remote_ver < version ? "rollback" : "upgrade";
  ui.status("New version " + remote_ver + " found (" + direction + "), updating...");
  ui.bar(0);
  print_line("[Update] " + direction + " needed: binary=" + version + " local_manifest=" + local_ver +
             " remote=" + remote_ver);

  Plan plan = compute_plan(app_dir, local_manifest, remote_files, ignore_patterns);
  const rapidjson::Value* local_files = object_member(local_manifest, "files");
  std::string local_count = local_files ? std::to_string(local_files->MemberCount()) : "N/A";
  print_line("[Update] diff stats: to_download=" + std::to_string(plan.to_download.size()) +
             "  to_delete(B\u2212A)=" + std::to_string(plan.to_delete.size()) +
             "  (remote.files=" + std::to_string(remote_files.MemberCount()) +
             "  local.files=" + local_count + ")");
  if (plan.to_download.empty() && plan.to_delete.empty()) return false;

  std::string temp_dir = download_plan(app_dir, manifest_name, remote, file_base_url,
                                       plan.to_download, ui, transport);
  if (temp_dir.empty()) return false;
  return hand_off(app_name, app_dir, temp_dir, plan.to_delete, manifest_name, ui, env);
}

}  // namespace tesmor::update

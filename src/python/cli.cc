// The tesmor-cmd driver. One table of commands, from which --help, the usage
// of each command, argument checking, dispatch, the shell completion script
// and the "did you mean" hints are all made.
//
// Exit status: 0 success, 1 failure, 2 usage error (missing, extra or unknown
// arguments, a value that is not allowed). Errors go to stderr.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cxxabi.h>
#include <thread>
#include <typeinfo>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "admin/admin.h"
#include "core/baseurl.h"
#include "core/fs.h"
#include "core/json.h"
#include "core/output.h"
#include "core/server_url.h"
#include "core/text.h"
#include "publish/deploy.h"
#include "publish/publisher.h"
#include "python/build_host.h"
#include "python/django_host.h"
#include "python/host.h"
#include "python/modules.h"
#include "python/publish_host.h"
#include "python/scaffold_host.h"
#include "release/builder.h"
#include "scaffold/apps.h"
#include "scaffold/common.h"
#include "scaffold/init.h"
#include "scaffold/killport.h"
#include "scaffold/project.h"
#include "scaffold/welcome.h"
#include "server/tokens.h"
#include "server/update_server.h"
#include "sign/release_keys.h"
#include "update/check.h"
#include "update/platform.h"

namespace tesmor::py_bind {

namespace {

// The program name used in every usage line, error prefix and hint; FrontEndArgv also falls back
// to it when sys.argv is empty.
constexpr const char* kProg = "tesmor-cmd";

// Chooses the check that check_value applies to a value; kText, kFlag and any kind without a
// branch there are accepted as given.
enum class Kind {
  kText,
  kPort,
  kFlag,
  kIdentifier,  // a Python identifier (a package or app name)
  kUrl,         // an http:// or https:// base URL
  kFolder,      // a folder that exists
  kProjectName, // letters, digits, '-', '_', '.'
  kDays,        // a number of days
  kConnections, // a number of parallel connections (1 to 64)
};

// An option: "--name VALUE" (or "--name=VALUE"), or a flag without a value.
struct Opt {
  // The option as typed, dashes included; parse_command compares whole words against it, and the
  // usage and completion script print it as is.
  const char* name;
  // Decides whether the option takes a value: parse_command rejects "--name=VALUE" for a flag and
  // reads the next word as the value otherwise.
  const char* metavar;  // nullptr for a flag
  // Only shown in the usage text; nothing applies it, so a command finds no entry in Parsed::opts
  // when the option is left out.
  const char* fallback;  // the default, as shown in the usage (nullptr: none)
  const char* help;
  Kind kind = Kind::kText;
  // Puts the option in the completion script's folder list, so bash offers directory names after
  // it.
  bool is_dir = false;  // completed with folder names
};

// A positional argument.
struct Arg {
  const char* name;
  const char* help;
  // Optional arguments are not counted as required by parse_command; they have to come after all
  // required ones for the missing-argument message to name the right one.
  bool optional = false;
  // When not empty, the value must be one of these; the first argument's choices also become
  // completion words.
  std::vector<std::string> choices = {};
  Kind kind = Kind::kText;
};

// What parse_command returns: positional words in order and option values by name, with the global
// options already taken out by run_main.
struct Parsed {
  std::vector<std::string> args;
  std::map<std::string, std::string> opts;  // by option name; flags hold "1"

  // Returns "" for an argument not given, so optional ones such as init's [NAME] read as empty
  // without a size check.
  std::string arg(size_t i) const { return i < args.size() ? args[i] : ""; }
  std::optional<std::string> opt(const std::string& name) const {
    auto it = opts.find(name);
    if (it == opts.end()) return std::nullopt;
    return it->second;
  }
  // True for any option given, flag or not; value options are read with opt instead.
  bool flag(const std::string& name) const { return opts.count(name) > 0; }
};

// One row of the table; the usage, the completion script, the hints and the dispatch are all made
// from these fields.
struct Command {
  // Multi-word names are matched word by word by find_command and grouped by their first word for
  // completion and sub-command hints.
  std::string name;  // the command words, e.g. "build" or "token add"
  const char* summary;
  std::vector<Arg> args;
  std::vector<Opt> opts;
  // Returns the exit status; nullptr marks the completion command, which run_command handles
  // itself.
  int (*run)(const Parsed& p);
  const char* notes = nullptr;  // extra text at the end of the usage
};

// A usage error: the message, and the command whose usage it concerns.
struct UsageError {
  // UsageError is not derived from std::exception, so run_command's catch clauses let it through
  // to run_main, which prints it with the usage line and exits 2.
  std::string text;
  // Points into the static table; it stays null when no single command is concerned.
  const Command* command = nullptr;
  std::string hint;  // an extra line, e.g. "did you mean ..."
};

// Maps a command's success to exit status 0 or 1; usage errors with status 2 take other paths.
int exit_for(bool ok) { return ok ? 0 : 1; }

// The scaffolding commands read the name from sys.argv[2], as the framework's
// front end gives it (program, command word, name): the argument vector is
// put into that form while one runs.
class FrontEndArgv {
 public:
  // Keeps the interpreter's argv[0] when there is one; for command "project" and args ["demo"] the
  // list becomes [argv0, "project", "demo"], so sys.argv[2] is "demo".
  FrontEndArgv(const std::string& command, const std::vector<std::string>& args) {
    py::module_ sys = py::module_::import("sys");
    // The original list object is kept and put back whole by the destructor.
    saved_ = sys.attr("argv");
    py::list argv;
    argv.append(py::len(saved_) > 0 ? py::object(saved_[py::int_(0)]) : py::object(py::str(kProg)));
    argv.append(command);
    for (const std::string& a : args) argv.append(a);
    sys.attr("argv") = argv;
  }
  // Runs when the command returns or throws, so later Python code sees the real arguments again.
  ~FrontEndArgv() { py::module_::import("sys").attr("argv") = saved_; }

 private:
  py::object saved_;
};

// The argv form is set before the scaffold host is made and stays until run_scaffold returns.
int scaffold_command(const std::string& command, const Parsed& p, bool (*fn)(scaffold::Host&)) {
  FrontEndArgv argv(command, p.args);
  return exit_for(py_host::run_scaffold([fn] { return fn(py_host::scaffold_host()); }));
}

// The Django host lives only for this one call.
int admin_command(bool (*fn)(admin::Django&)) {
  py_host::HostDjango django;
  return exit_for(fn(django));
}

// Shared by the server commands; its default path is usage text only, and the token commands pass
// "" when --root is missing.
const Opt kRootOpt{"--root", "DIR", "~/.local/share/tesmor/update-server",
                   "folder holding the update areas (an existing folder)", Kind::kFolder, true};

// What the installation's update script leaves behind, read to tell how an
// update that check-update started ended.
struct UpdateOutcome {
  // Set when the journal file under .tesmor-update is gone within the time allowed.
  bool finished = false;  // the script is done (its journal is gone)
  bool rolled_back = false;
  std::string reason;     // the last line the script logged
};

// Keeps the text after the prefix "[Update] " (9 characters) of the last such line; a log that
// cannot be read gives "".
std::string last_logged_reason(const std::string& log) {
  std::string reason;
  try {
    for (const std::string& line : split(read_text_file(log), '\n'))
      if (starts_with(line, "[Update] ")) reason = line.substr(9);
  } catch (const Error&) {
  }
  return reason;
}

// Waits until the update script started by the check has finished (swapped
// the files in and seen the new version reach its update check, or put the
// old files back), at most limit seconds.
UpdateOutcome wait_for_update(const std::string& dir, uintmax_t log_size_before, int limit) {
  UpdateOutcome out;
  // The script's pending folder; while its journal file exists the update is still under way.
  const std::string pending = path_join(dir, ".tesmor-update");
  const std::string log = path_join(dir, "update_crash.log");
  // A monotonic clock, so a change of the system time neither shortens nor stretches the wait.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(limit);
  // Polls every 200 ms; if the deadline passes first, finished stays false and the caller reports
  // the update as still being applied.
  while (std::chrono::steady_clock::now() < deadline) {
    if (!path_exists(path_join(pending, "journal"))) {
      out.finished = true;
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  // Rollback is read from growth of the log: 1200 bytes before the check and 1350 after means the
  // script wrote to it, and its last "[Update] " line is the reason. A missing log counts as size
  // 0.
  uintmax_t log_size = is_file(log) ? file_size(log) : 0;
  if (out.finished && log_size > log_size_before) {
    out.reason = last_logged_reason(log);
    out.rolled_back = true;
  }
  return out;
}

int check_update_command(const Parsed& p) {
  // Made absolute up front so the messages and the check all name the same folder.
  std::string dir = absolute_path(p.opt("--app-dir").value_or("."));
  // The check itself passes over a folder without the installation's
  // manifest in silence, as at an application's start; asked for by hand,
  // that is a mistake to point out.
  const update::Platform platform = update::detect_platform();
  // Combines app, OS and architecture, e.g. "manifest--<app>-<os>-<arch>.json" with this machine's
  // values; the same file is read again below for the version.
  std::string manifest = "manifest--" + p.arg(0) + "-" + platform.os + "-" + platform.arch + ".json";
  if (!is_file(path_join(dir, manifest))) {
    print_failure("No installation of " + p.arg(0) + " in " + dir + ": " + manifest +
                  " not found (choose the application's folder with --app-dir)");
    return 1;
  }
  const std::string log = path_join(dir, "update_crash.log");
  // Taken before the check starts, so only lines the update script adds afterwards count as a
  // rollback.
  uintmax_t log_size = is_file(log) ? file_size(log) : 0;
  bool started;
  {
    // The GIL is released for the update check and for the wait below; code inside these blocks
    // must not touch Python objects.
    py::gil_scoped_release nogil;
    started = update::check_update_in(dir, p.arg(0), p.arg(1));
  }
  if (!started) {
    print_line("no update");
    return 0;
  }
  // The new version is started and must reach its own update check before
  // the old one is dropped: wait for that outcome rather than report success
  // that may still be undone.
  int confirm = 60;
  // A non-numeric or zero value gives atoi 0 and so 1 second; the wait adds 30 s, e.g. 90 s with
  // the default of 60.
  if (const char* v = std::getenv("TESMOR_UPDATE_CONFIRM_SECONDS"); v && *v) confirm = std::max(1, std::atoi(v));
  print_line("update started; waiting for the new version to start (at most " + std::to_string(confirm + 30) +
             " s)");
  UpdateOutcome outcome;
  {
    py::gil_scoped_release nogil;
    // Blocks at most confirm + 30 seconds.
    outcome = wait_for_update(dir, log_size, confirm + 30);
  }
  if (!outcome.finished) {
    print_failure("The update is still being applied; if it fails, " + log + " will say why.");
    return 1;
  }
  if (outcome.rolled_back) {
    print_failure("update failed and was rolled back: " +
                  (outcome.reason.empty() ? std::string("see ") + log : outcome.reason));
    return 1;
  }
  // Read from the manifest after the update; if it cannot be read or parsed, "?" is printed and
  // the command still succeeds.
  std::string version = "?";
  try {
    rapidjson::Document doc;
    parse_json(read_text_file(path_join(dir, manifest)), doc);
    version = string_member(doc, "version");
  } catch (const Error&) {
  }
  print_line("updated to version " + version);
  return 0;
}

// The serve options from the command line, checked once: a value the server
// cannot take is a usage error.
server::ServerOptions serve_options(const Parsed& p);

// Built once, on first use, as a function-local static, so the Command pointers held by UsageError
// and returned by find_command stay valid for the whole run.
const std::vector<Command>& commands() {
  static const std::vector<Command> table = {
      {"build", "Build the workspace in the current folder into build/ with its release manifest", {},
       {{"--standin", nullptr, nullptr,
         "a trial build: the stand-in compiler lays out the application folder without compiling, "
         "and packages of the include lists this machine lacks are passed over", Kind::kFlag},
        {"--clear-cache", nullptr, nullptr,
         "empty the package cache first, so every cached package is compiled anew", Kind::kFlag}},
       [](const Parsed& p) {
         // Both flags are off when not given.
         release::BuildOptions options;
         options.standin = p.flag("--standin");
         options.clear_cache = p.flag("--clear-cache");
         // Made while the GIL is held; its callbacks reach the interpreter through call_host.
         release::BuildHost host = py_host::build_host();
         // Released for the whole build, until the lambda returns.
         py::gil_scoped_release nogil;
         // build returns nothing, so the lambda returns 0 whenever it comes back; a thrown error
         // is handled by run_command.
         release::build(host, options);
         return 0;
       }},
      {"publish", "Pack the build for <os> and upload it to the update server, or put it into an object store",
       {{"<os>", "the build's operating system", false, {"windows", "macos", "linux"}},
        {"<code>", "the verification code the update server expects for this application "
                   "(free text, may be empty: '')"}},
       {{"--server", "URL", "$TESMOR_SERVER_URL, else builder.toml's server_url, else the library's base URL",
         "the update server to publish to", Kind::kUrl},
        {"--allow-downgrade", nullptr, nullptr,
         "publish even when the server has a newer version", Kind::kFlag},
        {"--to", "s3://BUCKET/PREFIX", "builder.toml's publish_to, else the update server",
         "put the release into S3-compatible object storage instead (AWS_* settings)"},
        {"--replace", nullptr, nullptr,
         "replace the files the server or object store has for this version", Kind::kFlag},
        {"--connections", "N", "8", "object store: parallel connections", Kind::kConnections},
        {"--expires", "DAYS", "90", "days until installations stop taking this release (signed releases)",
         Kind::kDays},
        {"--rollback-to", "VERSION", nullptr,
         "sign that published version anew as the newest release, so installations go back to it"}},
       [](const Parsed& p) {
         publish::PublishOptions options;
         // An empty string stands for an option not given.
         options.server_url = p.opt("--server").value_or("");
         options.allow_downgrade = p.flag("--allow-downgrade");
         options.to = p.opt("--to").value_or("");
         options.replace = p.flag("--replace");
         // stoi cannot fail here: parse_command has already checked --connections as a number from
         // 1 to 64 and --expires as one from 1 to 3650.
         if (auto n = p.opt("--connections")) options.connections = std::stoi(*n);
         if (auto days = p.opt("--expires")) options.expires_days = std::stoi(*days);
         options.rollback_to = p.opt("--rollback-to").value_or("");
         publish::PublishHost host = py_host::publish_host();
         // Set after publish_host(), so this value is the one used.
         host.base_url = [] { return baseurl(); };
         // The GIL is released only once the host is complete.
         py::gil_scoped_release nogil;
         return exit_for(publish::publish(p.arg(0), p.arg(1), host, options));
       }},
      {"prune", "Remove old releases from the update server's root or an object store, keeping the newest N "
                "versions of each application and the current one", {},
       {{"--keep", "N", nullptr, "how many versions of each application to keep (at least 1)"},
        {"--to", "s3://BUCKET/PREFIX", nullptr, "prune this object store (AWS_* settings) instead of a root"},
        kRootOpt,
        {"--dry-run", nullptr, nullptr, "only show what would be removed", Kind::kFlag}},
       [](const Parsed& p) {
         int keep = 0;
         try {
           // --keep is plain text, so its number is checked here: a missing, non-numeric or zero
           // value becomes 0 and gives status 2, e.g. "--keep x".
           keep = std::stoi(p.opt("--keep").value_or("0"));
         } catch (const std::exception&) {
         }
         if (keep < 1) {
           print_failure("--keep N is required, N at least 1");
           return 2;
         }
         // --to and --root are passed as optionals, so prune sees whether each was given.
         return exit_for(prune(keep, p.opt("--to"), p.opt("--root"), p.flag("--dry-run")));
       }},
      {"keygen", "Make the release signing key pair (secret key in the tesmor config folder, "
                 "public key signing.pub in the current folder)", {},
       {{"--rotate", nullptr, nullptr,
         "make the next key beside the existing one (both sign until the old one is retired)", Kind::kFlag},
        {"--revoke", "KEYID", nullptr,
         "give up a key for good: later releases tell installations never to trust it again"}},
       [](const Parsed& p) {
         py::gil_scoped_release nogil;
         // The comma operator discards keygen_command's result and returns 0 whenever it comes
         // back.
         return sign::keygen_command(current_dir(), p.flag("--rotate"), p.opt("--revoke")), 0;
       }},
      {"token add", "Make an upload token for an area of the update server and print it once",
       {{"KEY", "the area's access key, or '*' for every area"}}, {kRootOpt},
       [](const Parsed& p) {
         py::gil_scoped_release nogil;
         // A missing --root is passed on as "".
         return server::token_add_command(p.opt("--root").value_or(""), p.arg(0)), 0;
       }},
      {"token list", "List the update server's upload tokens (id, creation time, area)", {}, {kRootOpt},
       [](const Parsed& p) {
         py::gil_scoped_release nogil;
         return server::token_list_command(p.opt("--root").value_or("")), 0;
       }},
      {"token revoke", "Revoke an upload token", {{"ID", "the token's id, as token list shows it"}},
       {kRootOpt},
       [](const Parsed& p) {
         py::gil_scoped_release nogil;
         return server::token_revoke_command(p.opt("--root").value_or(""), p.arg(0)), 0;
       }},
      {"deploy", "Write the GitHub Actions workflow into .github/workflows", {},
       {{"--force", nullptr, nullptr, "overwrite a workflow that was changed by hand", Kind::kFlag}},
       [](const Parsed& p) {
         deploy::DeployHost host;
         host.community_key = &py_host::community_key;
         host.framework_dir = &py_host::framework_dir;
         // Runs with the GIL held, unlike the commands above that release it.
         deploy::deploy(host, p.flag("--force"));
         return 0;
       }},
      {"serve", "Run the reference update server", {},
       {kRootOpt,
        {"--port", "N", "8000", "TCP port to listen on (1-65535)", Kind::kPort},
        {"--host", "ADDR", "127.0.0.1", "address to listen on"},
        {"--workers", "N", "64", "threads serving requests (1-1024)"},
        {"--max-upload-mb", "N", "2048", "largest upload body, in MB"},
        {"--max-files", "N", "200000", "most members an uploaded archive may hold"},
        {"--max-unpacked-mb", "N", "16384", "largest unpacked size of an upload, in MB"},
        {"--max-ratio", "N", "1000", "highest compression ratio of one archive member"},
        {"--backlog", "N", "the system's most", "connections waiting to be accepted"}},
       [](const Parsed& p) { return serve(serve_options(p)); }},
      {"check-update", "Run the update check of an installed application",
       {{"<app>", "the application's name"}, {"<version>", "the installed version"}},
       {{"--app-dir", "DIR", "the current folder", "the installed application's folder", Kind::kFolder, true}},
       &check_update_command,
       "When an update is found, the command waits until the new version has started and reached its own\n"
       "update check (exit 0), or was rolled back (exit 1, with the reason from update_crash.log)."},
      {"init", "Lay out a workspace in the current folder",
       {{"[NAME]", "the application's name: launcher.py's app_name, pyproject.toml's project and the README's "
                   "heading (default: the template's; the project package is always vantorelle)", true, {},
         Kind::kProjectName}}, {},
       [](const Parsed& p) {
         // Empty when [NAME] is left out; it was checked as a project name only when given.
         const std::string name = p.arg(0);
         return exit_for(py_host::run_scaffold([&] { return scaffold::init_command(py_host::scaffold_host(), name); }));
       }},
      {"project", "Create project package NAME and its workspace",
       {{"NAME", "the package name (a Python identifier)", false, {}, Kind::kIdentifier}}, {},
       [](const Parsed& p) { return scaffold_command("project", p, &scaffold::project); }},
      {"plugins", "Create plugin package NAME and its workspace",
       {{"NAME", "the package name (a Python identifier)", false, {}, Kind::kIdentifier}}, {},
       [](const Parsed& p) { return scaffold_command("plugins", p, &scaffold::plugins); }},
      {"market", "Copy the installed project package NAME into the current folder",
       {{"NAME", "the installed package"},
        {"[FOLDER]", "the project name recorded in setup.ini (default: empty)", true}}, {},
       [](const Parsed& p) {
         // Only NAME goes into argv; the optional FOLDER goes straight to copy_project and is ""
         // when missing.
         FrontEndArgv argv("market", {p.arg(0)});
         return exit_for(copy_project(p.arg(1)));
       }},
      {"createapp", "Add app NAME to the workspace's project",
       {{"NAME", "the app name (a Python identifier)", false, {}, Kind::kIdentifier}}, {},
       [](const Parsed& p) { return scaffold_command("createapp", p, &scaffold::new_app); }},
      {"createapi", "Add API app NAME to the workspace's project",
       {{"NAME", "the app name (a Python identifier)", false, {}, Kind::kIdentifier}}, {},
       [](const Parsed& p) { return scaffold_command("createapi", p, &scaffold::new_api); }},
      {"migrate", "Apply the Django migrations", {}, {},
       [](const Parsed&) { return admin_command(&admin::migrate); }},
      {"initadmin", "Make sure the administrator account exists", {}, {},
       [](const Parsed&) { return admin_command(&admin::init_admin); }},
      {"initpwd", "Reset the administrator's password to the initial one", {}, {},
       [](const Parsed&) { return admin_command(&admin::init_password); }},
      {"killport", "Kill the process listening on TCP port PORT",
       {{"PORT", "a local TCP port (1-65535)", false, {}, Kind::kPort}}, {},
       [](const Parsed& p) {
         // stoi is safe: valid_port has accepted only 1 to 5 digits with a value from 1 to 65535.
         int port = std::stoi(p.arg(0));
         py::gil_scoped_release nogil;
         return exit_for(scaffold::kill_process_on_port(port));
       }},
      {"welcome", "Print the banner", {}, {},
       [](const Parsed&) { return scaffold::welcome(), 0; }},
      {"baseurl", "Print the server base URL", {}, {},
       [](const Parsed&) { return print_line(baseurl()), 0; }},
      {"completion", "Print the shell completion script",
       {{"<shell>", "the shell", false, {"bash"}}}, {}, nullptr,
       "Load it with: source <(tesmor-cmd completion bash)"},
  };
  // A reference to the static table, never a copy.
  return table;
}

// ---- Texts made from the table ----

std::string arg_line(const Command& c) {
  // Options come before arguments, e.g. "tesmor-cmd token add [--root DIR] KEY".
  std::string s = std::string(kProg) + " " + c.name;
  for (const Opt& o : c.opts) s += std::string(" [") + o.name + (o.metavar ? std::string(" ") + o.metavar : "") + "]";
  for (const Arg& a : c.args) s += std::string(" ") + a.name;
  return s;
}

// s and at least two blanks, filled up to width.
std::string pad(std::string s, size_t width) {
  // Pads with spaces to width, or adds two when s is already that long: pad("abc", 20) has 20
  // characters, a 19-character s gets 21.
  s.resize(std::max(width, s.size() + 2), ' ');
  return s;
}

std::string command_usage(const Command& c) {
  // The summaries carry no full stop of their own; one is added here.
  std::string s = "usage: " + arg_line(c) + "\n\n" + c.summary + ".\n";
  if (!c.args.empty()) {
    s += "\narguments:\n";
    for (const Arg& a : c.args) {
      std::string help = a.help;
      if (!a.choices.empty()) {
        help += "; one of:";
        for (const std::string& ch : a.choices) help += " " + ch;
      }
      // Names are padded to 20 columns; a longer name still gets two spaces before its help.
      s += pad("  " + std::string(a.name), 20) + help + "\n";
    }
  }
  s += "\noptions:\n";
  for (const Opt& o : c.opts) {
    std::string head = std::string("  ") + o.name + (o.metavar ? std::string(" ") + o.metavar : "");
    std::string help = o.help;
    // The fallback text is appended as "(default: ...)".
    if (o.fallback) help += std::string(" (default: ") + o.fallback + ")";
    s += pad(head, 20) + help + "\n";
  }
  // Listed for every command, since run_main takes the global options anywhere before "--".
  s += pad("  -q, --quiet", 20) + "print less (no progress, no banner)\n";
  s += pad("  -v, --verbose", 20) + "print more (on failure, its cause under the error message)\n";
  s += pad("  -h, --help", 20) + "show this help and do nothing else\n";
  if (c.notes) s += std::string("\n") + c.notes + "\n";
  // Drops the last newline, so the text ends without one when printed.
  s.pop_back();
  return s;
}

std::string main_usage() {
  std::string s = std::string("usage: ") + kProg + " [-h] [--version] [-q | -v] <command> [args]\n\ncommands:\n";
  size_t width = 0;
  // The widest name plus four: "check-update" gives 16, so "  check-update" (14 characters) keeps
  // two spaces before its summary.
  for (const Command& c : commands()) width = std::max(width, c.name.size() + 4);
  for (const Command& c : commands()) s += pad("  " + c.name, width) + c.summary + "\n";
  s += "\noptions:\n";
  s += pad("  -h, --help", 18) + "show help (also after a command: its usage)\n";
  s += pad("  --version", 18) + "print the version\n";
  s += pad("  -q, --quiet", 18) + "print less (no progress, no banner)\n";
  s += pad("  -v, --verbose", 18) + "print more (on failure, its cause under the error message)\n";
  s += std::string("\nRun '") + kProg + " <command> --help' for one command.";
  return s;
}

// Edits (insert, delete, replace, swap of neighbours) that turn a into b.
size_t edit_distance(const std::string& a, const std::string& b) {
  // d[i][j] is the distance between the first i characters of a and the first j of b; row 0 and
  // column 0 count pure inserts or deletes.
  std::vector<std::vector<size_t>> d(a.size() + 1, std::vector<size_t>(b.size() + 1));
  for (size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
  for (size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    for (size_t j = 1; j <= b.size(); ++j) {
      // The cheapest of delete, insert and replace, where replacing is free when the characters
      // match.
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1)});
      // Swapping two neighbours costs one edit: "biuld" to "build" is 1, not 2.
      if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
        d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
    }
  }
  return d[a.size()][b.size()];
}

// The candidate closest to word, when it is close enough to be a typo.
std::optional<std::string> closest(const std::string& word, const std::vector<std::string>& candidates) {
  std::optional<std::string> best;
  size_t best_d = 0;
  for (const std::string& c : candidates) {
    // Each candidate is scored on its own; ties keep the earlier one, since a later one must be
    // strictly closer.
    size_t d = edit_distance(word, c);
    bool prefix = word.size() >= 2 && c.rfind(word, 0) == 0;
    // A typed start of a name counts as one edit: "pu" against "publish" is 1 though its full
    // distance is 5.
    if (prefix) d = std::min<size_t>(d, 1);
    // Allows one edit per three characters of the shorter word, at least one: "biuld" against
    // "build" allows 1 and gets 1, so it is suggested; "xyz" against "build" allows 1 and gets 5.
    size_t limit = std::max<size_t>(1, std::min(c.size(), word.size()) / 3);
    if (d <= limit && (!best || d < best_d)) {
      best = c;
      best_d = d;
    }
  }
  return best;
}

// Every name and option list in the script comes from commands(), so a new table row reaches
// completion without changes here.
std::string completion_bash() {
  std::vector<std::string> value_opts, dir_opts;
  std::vector<std::string> first_words;
  for (const Command& c : commands()) {
    // "token add", "token list" and "token revoke" all give "token", listed once.
    std::string first = c.name.substr(0, c.name.find(' '));
    if (std::find(first_words.begin(), first_words.end(), first) == first_words.end())
      first_words.push_back(first);
    for (const Opt& o : c.opts) {
      // Flags take no value, so only options with a metavar need their value skipped and
      // completed.
      if (!o.metavar) continue;
      auto& list = o.is_dir ? dir_opts : value_opts;
      if (std::find(list.begin(), list.end(), o.name) == list.end()) list.push_back(o.name);
    }
  }
  auto join = [](const std::vector<std::string>& v, const char* sep) {
    std::string s;
    for (const std::string& w : v) s += (s.empty() ? "" : sep) + w;
    return s;
  };
  std::vector<std::string> all_value_opts = value_opts;
  all_value_opts.insert(all_value_opts.end(), dir_opts.begin(), dir_opts.end());
  const std::string globals = "-h --help -q --quiet -v --verbose";

  std::string s;
  s += "# bash completion for tesmor-cmd, made from its command table.\n";
  s += "# Load it with: source <(tesmor-cmd completion bash)\n";
  s += "_tesmor_cmd() {\n";
  // The loop that follows collects the command words typed so far, passing over options and the
  // value after each value option.
  s += "  local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD-1]} w i list=\n";
  s += "  local -a words=()\n";
  s += "  for ((i = 1; i < COMP_CWORD; i++)); do\n";
  s += "    w=${COMP_WORDS[i]}\n";
  s += "    case $w in\n";
  // After a value option, i++ skips its value so a folder or number is not taken as a command
  // word.
  if (!all_value_opts.empty()) s += "      " + join(all_value_opts, "|") + ") ((i++)) ;;\n";
  s += "      -*) ;;\n";
  s += "      *) words+=(\"$w\") ;;\n";
  s += "    esac\n";
  s += "  done\n";
  s += "  case $prev in\n";
  // Right after a folder option bash offers folders; after any other value option it offers
  // nothing.
  if (!dir_opts.empty()) s += "    " + join(dir_opts, "|") + ") COMPREPLY=($(compgen -d -- \"$cur\")); return ;;\n";
  if (!value_opts.empty()) s += "    " + join(value_opts, "|") + ") COMPREPLY=(); return ;;\n";
  s += "  esac\n";
  // The collected words are matched joined by spaces, e.g. "token add" or "publish linux".
  s += "  case \"${words[*]}\" in\n";
  // No command word yet: offer the first words, --version and the global options.
  s += "    \"\") list=\"" + join(first_words, " ") + " --version " + globals + "\" ;;\n";
  // Groups of sub-commands ("token" -> "add list revoke").
  std::map<std::string, std::vector<std::string>> groups;
  for (const Command& c : commands()) {
    size_t sp = c.name.find(' ');
    if (sp != std::string::npos) groups[c.name.substr(0, sp)].push_back(c.name.substr(sp + 1));
  }
  // A group word alone completes to its sub-commands, e.g. "token" to "add list revoke".
  for (const auto& [group, subs] : groups) s += "    \"" + group + "\") list=\"" + join(subs, " ") + "\" ;;\n";
  for (const Command& c : commands()) {
    std::vector<std::string> opts;
    for (const Opt& o : c.opts) opts.push_back(o.name);
    std::string o = join(opts, " ");
    o += (o.empty() ? "" : " ") + globals;
    // A first argument with choices is offered right after the command name and options only once
    // another word follows: "publish" offers "windows macos linux" plus options, "publish linux"
    // only options.
    if (!c.args.empty() && !c.args[0].choices.empty()) {
      s += "    \"" + c.name + "\") list=\"" + join(c.args[0].choices, " ") + " " + o + "\" ;;\n";
      s += "    \"" + c.name + " \"*) list=\"" + o + "\" ;;\n";
    } else {
      // Other commands offer their options both right after the name and after further words.
      s += "    \"" + c.name + "\"|\"" + c.name + " \"*) list=\"" + o + "\" ;;\n";
    }
  }
  s += "  esac\n";
  s += "  COMPREPLY=($(compgen -W \"$list\" -- \"$cur\"))\n";
  s += "}\n";
  // -o default makes bash fall back to file names when the list gives no match.
  s += "complete -o default -F _tesmor_cmd tesmor-cmd";
  return s;
}

// ---- Parsing ----

// The options every command takes (--version only before a command).
const char* const kGlobalOptions[] = {"--help", "--quiet", "--verbose", "--version"};

bool valid_port(const std::string& v) {
  // At most five digits, checked before stoi, so the conversion cannot overflow or throw; "0" and
  // "70000" then fail the range.
  if (v.empty() || v.size() > 5 || v.find_first_not_of("0123456789") != std::string::npos) return false;
  int n = std::stoi(v);
  return n >= 1 && n <= 65535;
}

bool valid_days(const std::string& v) {
  // Four digits at most keep stoi in range; the accepted range is 1 to 3650.
  if (v.empty() || v.size() > 4 || v.find_first_not_of("0123456789") != std::string::npos) return false;
  int n = std::stoi(v);
  return n >= 1 && n <= 3650;
}

bool valid_connections(const std::string& v) {
  // Two digits at most; "0" and "65" fail the range, while "08" passes as 8.
  if (v.empty() || v.size() > 2 || v.find_first_not_of("0123456789") != std::string::npos) return false;
  int n = std::stoi(v);
  return n >= 1 && n <= 64;
}

void check_value(const std::string& what, const std::string& value, Kind kind,
                 const std::vector<std::string>& choices, const Command& c) {
  // Each kind has its own check; a value gets only the check of its kind, then the choices test.
  if (kind == Kind::kPort && !valid_port(value))
    throw UsageError{"invalid port for " + what + ": '" + value + "' (a number from 1 to 65535)", &c};
  if (kind == Kind::kIdentifier && !scaffold::is_python_identifier(value))
    throw UsageError{"invalid " + what + ": '" + value + "' (a Python identifier: letters, digits and '_', " +
                         "not starting with a digit, not a keyword)", &c,
                     "e.g. " + scaffold::identifier_like(value)};
  // A value normalized_server_url rejects becomes a usage error.
  if (kind == Kind::kUrl && !normalized_server_url(value))
    throw UsageError{"invalid " + what + ": '" + value + "' (an http:// or https:// URL such as " +
                         "https://updates.example.com/)", &c};
  if (kind == Kind::kProjectName && !scaffold::is_project_name(value))
    throw UsageError{"invalid " + what + ": '" + value + "' (letters, digits, '-', '_' and '.', starting and " +
                         "ending with a letter or digit)", &c};
  // Tested relative to the current folder at parse time.
  if (kind == Kind::kFolder && !is_dir(value))
    throw UsageError{"invalid " + what + ": '" + value + "' (no such folder)", &c};
  if (kind == Kind::kDays && !valid_days(value))
    throw UsageError{"invalid number of days for " + what + ": '" + value + "' (a number from 1 to 3650)", &c};
  if (kind == Kind::kConnections && !valid_connections(value))
    throw UsageError{"invalid number for " + what + ": '" + value + "' (a number from 1 to 64)", &c};
  // Choices are compared exactly; a near miss adds a hint, so "linx" for <os> gives "did you mean
  // 'linux'?".
  if (!choices.empty() && std::find(choices.begin(), choices.end(), value) == choices.end()) {
    std::string list;
    for (const std::string& ch : choices) list += (list.empty() ? "" : ", ") + ch;
    UsageError e{"invalid " + what + ": '" + value + "' (choose from " + list + ")", &c};
    if (auto near = closest(value, choices)) e.hint = "did you mean '" + *near + "'?";
    throw e;
  }
}

// The words after the command name, with the global options already removed by run_main.
Parsed parse_command(const Command& c, const std::vector<std::string>& words) {
  Parsed p;
  bool only_args = false;
  for (size_t i = 0; i < words.size(); ++i) {
    const std::string& w = words[i];
    // A lone "-", an empty word and anything after "--" are positional arguments.
    if (only_args || w == "-" || w.empty() || w[0] != '-') {
      p.args.push_back(w);
      continue;
    }
    if (w == "--") {
      only_args = true;
      continue;
    }
    std::string name = w, value;
    bool has_value = false;
    size_t eq = w.find('=');
    // Only long options may carry "=VALUE": "--port=8080" splits into name and value, while "-x=1"
    // is looked up whole.
    if (w.rfind("--", 0) == 0 && eq != std::string::npos) {
      name = w.substr(0, eq);
      value = w.substr(eq + 1);
      has_value = true;
    }
    const Opt* opt = nullptr;
    // Names must match exactly; a prefix is not accepted, but a close name is offered as a hint.
    for (const Opt& o : c.opts)
      if (name == o.name) opt = &o;
    if (!opt) {
      // The hint also searches the global options, so "--verbos" after a command suggests
      // "--verbose".
      std::vector<std::string> names(std::begin(kGlobalOptions), std::end(kGlobalOptions));
      for (const Opt& o : c.opts) names.push_back(o.name);
      UsageError e{"unknown option: " + name, &c};
      if (auto near = closest(name, names)) e.hint = "did you mean '" + *near + "'?";
      throw e;
    }
    if (!opt->metavar) {
      // "--force=yes" is rejected for a flag.
      if (has_value) throw UsageError{"option " + name + " takes no value", &c};
      p.opts[name] = "1";
      continue;
    }
    if (!has_value) {
      // "--port" as the last word is a usage error rather than an empty value.
      if (i + 1 >= words.size()) throw UsageError{"option " + name + " needs a value", &c};
      value = words[++i];
    }
    // Option values are checked by kind only; options have no choices list.
    check_value("value of " + name, value, opt->kind, {}, c);
    // A repeated option keeps its last value.
    p.opts[name] = value;
  }
  size_t required = 0;
  for (const Arg& a : c.args) required += a.optional ? 0 : 1;
  // p.args.size() is below required here, so it indexes the first missing argument: "publish
  // linux" reports "missing argument <code>".
  if (p.args.size() < required) throw UsageError{"missing argument " + std::string(c.args[p.args.size()].name), &c};
  // Names the first surplus word, e.g. the third word given to a two-argument command.
  if (p.args.size() > c.args.size()) throw UsageError{"unexpected argument '" + p.args[c.args.size()] + "'", &c};
  for (size_t i = 0; i < p.args.size(); ++i)
    check_value(c.args[i].name, p.args[i], c.args[i].kind, c.args[i].choices, c);
  return p;
}

void write_stderr(const std::string& text) {
  // Writes through Python's sys.stderr, so the text stays in order with the interpreter's own
  // output; it is dropped when stderr is None.
  py::object err = py::module_::import("sys").attr("stderr");
  if (err.is_none()) return;
  // Flushed at once so the message shows before the process ends or waits.
  err.attr("write")(text + "\n");
  err.attr("flush")();
}

void print_error(const std::string& cmd, const std::string& text) {
  // Gives "tesmor-cmd build: error: ..." or, with an empty cmd, "tesmor-cmd: error: ...".
  write_stderr(std::string(kProg) + (cmd.empty() ? "" : " " + cmd) + ": error: " + text);
}

server::ServerOptions serve_options(const Parsed& p) {
  std::vector<std::string> args;
  // Only options that were given are passed on, as name-value pairs, so options left out stay
  // absent in what server::parse_args sees.
  for (const char* name : {"--root", "--port", "--host", "--workers", "--max-upload-mb", "--max-files",
                           "--max-unpacked-mb", "--max-ratio", "--backlog"})
    if (auto v = p.opt(name)) args.insert(args.end(), {name, *v});
  try {
    return server::parse_args(args);
  } catch (const Error& e) {
    const Command* serve = nullptr;
    for (const Command& c : commands())
      if (c.name == "serve") serve = &c;
    // Turned into a usage error naming the serve command, so run_main prints its usage line and
    // exits 2.
    throw UsageError{e.what(), serve};
  }
}

// The commands that work on the workspace in the current folder.
bool needs_workspace(const Command& c) {
  // Commands not listed here, such as serve, the token commands and init, run in any folder.
  static const char* const kNames[] = {"build",  "publish",   "keygen",    "deploy",
                                       "migrate", "createapp", "createapi"};
  for (const char* n : kNames)
    if (c.name == n) return true;
  return false;
}

// A workspace is the folder 'tesmor-cmd init' lays out; launcher.py (the
// application's name and version) and setup.ini (its project) mark it.
bool is_workspace(const std::string& dir) {
  // Either file is enough to count as a workspace.
  return is_file(path_join(dir, "launcher.py")) || is_file(path_join(dir, "setup.ini"));
}

// The command named by the leading words, and how many words it took.
const Command* find_command(const std::vector<std::string>& words, size_t* used) {
  const Command* found = nullptr;
  for (const Command& c : commands()) {
    size_t n = 0, pos = 0;
    bool match = true;
    // Each space-separated part of the name must equal the next word; "token add" needs words
    // ["token", "add", ...].
    while (pos <= c.name.size()) {
      size_t sp = c.name.find(' ', pos);
      std::string part = c.name.substr(pos, sp == std::string::npos ? std::string::npos : sp - pos);
      if (n >= words.size() || words[n] != part) {
        match = false;
        break;
      }
      ++n;
      if (sp == std::string::npos) break;
      pos = sp + 1;
    }
    // The match that takes the most words wins; *used is compared only after a first match has set
    // it.
    if (match && (!found || n > *used)) {
      found = &c;
      *used = n;
    }
  }
  return found;
}

// Comes from the build's TESMOR_VERSION define, "unknown" when it is not set.
std::string version() {
#ifdef TESMOR_VERSION
  return TESMOR_VERSION;
#else
  return "unknown";
#endif
}

// After stdout has been closed by its reader (tesmor-cmd init | head), any
// further output goes nowhere, so neither the command nor the interpreter's
// final flush reports the closed pipe.
int closed_pipe() {
  py::module_ os = py::module_::import("os");
  py::module_ sys = py::module_::import("sys");
  try {
    // Points stdout's file descriptor at the null device, so the interpreter's final flush writes
    // nowhere; a failure here is ignored.
    int null_fd = os.attr("open")(os.attr("devnull"), os.attr("O_WRONLY")).cast<int>();
    os.attr("dup2")(null_fd, sys.attr("stdout").attr("fileno")());
    os.attr("close")(null_fd);
  } catch (py::error_already_set&) {
  }
  // Exit status 1, as for a failed command.
  return 1;
}

// The full cause of a failure, under its message (with -v): the Python
// traceback with its chained causes. A library error raised from C++ carries
// no traceback of its own, only the exception.
void print_traceback(py::error_already_set& e) {
  try {
    py::object tb = py::module_::import("traceback");
    // Any part may be missing (an error raised from C++ has no traceback),
    // and pybind cannot pass a missing one on.
    auto or_none = [](const py::handle& h) {
      // A null handle becomes None, which format_exception takes for a missing part.
      return h ? py::reinterpret_borrow<py::object>(h) : py::object(py::none());
    };
    py::object value = or_none(e.value());
    py::object trace = or_none(e.trace());
    // With no trace on the error, the exception's own __traceback__ is used when it has one.
    if (trace.is_none() && !value.is_none()) trace = py::getattr(value, "__traceback__", py::none());
    py::object lines = tb.attr("format_exception")(or_none(e.type()), value, trace);
    std::string text = py::str("").attr("join")(lines).cast<std::string>();
    // The trailing newline is removed because write_stderr adds one.
    if (!text.empty() && text.back() == '\n') text.pop_back();
    write_stderr("cause:\n" + text);
  } catch (py::error_already_set& inner) {
    // Formatting the traceback can itself fail; then only that failure's text is written.
    write_stderr(std::string("cause: (the traceback could not be formatted: ") + inner.what() + ")");
  }
}

std::string type_name(const std::type_info& t) {
  int status = 0;
  // The demangled name is allocated by the call; when demangling fails the raw type name is used.
  char* name = abi::__cxa_demangle(t.name(), nullptr, nullptr, &status);
  std::string out = status == 0 && name ? name : t.name();
  // free of a null pointer does nothing, so this also runs when demangling failed.
  std::free(name);
  return out;
}

// The chain of a C++ exception (with -v): its type and text, then each
// nested cause.
void print_cpp_cause(const std::exception& e, int depth = 0) {
  // The first line starts with "cause:", each nested one with "caused by:".
  write_stderr(std::string(depth == 0 ? "cause: " : "caused by: ") + type_name(typeid(e)) + ": " + e.what());
  try {
    std::rethrow_if_nested(e);
  } catch (const std::exception& inner) {
    // Stops after 16 nested causes, so at most 17 lines are written; a nested cause that is no
    // std::exception ends the chain without a line.
    if (depth < 16) print_cpp_cause(inner, depth + 1);
  } catch (...) {
  }
}

int run_command(const Command& c, const std::vector<std::string>& rest) {
  // Parsing comes first, so argument errors are reported even outside a workspace.
  Parsed p = parse_command(c, rest);
  // The completion command has no run function; its <shell> argument has already been checked
  // against its choices.
  if (!c.run) {  // completion
    print_line(completion_bash());
    return 0;
  }
  // Checked before running, so a workspace command started outside one fails with status 1 before
  // doing anything.
  if (needs_workspace(c) && !is_workspace(current_dir())) {
    print_error(c.name, "no workspace in " + current_dir() +
                            ": this command works on a workspace, the folder 'tesmor-cmd init' lays out "
                            "(it holds launcher.py and setup.ini)");
    write_stderr("Make one with 'tesmor-cmd init' in a new folder, or run the command in yours.");
    return 1;
  }
  try {
    return c.run(p);
  } catch (py::error_already_set& e) {
    // 130 is the usual status for a process stopped by Ctrl-C (128 plus SIGINT's number 2).
    if (e.matches(PyExc_KeyboardInterrupt)) return 130;
    // SystemExit goes back to the interpreter, which exits with its code.
    if (e.matches(PyExc_SystemExit)) throw;
    // A reader that closed the pipe ends the command quietly with status 1.
    if (e.matches(PyExc_BrokenPipeError)) return closed_pipe();
    print_error(c.name, py_host::error_text(e));
    if (verbosity() == Verbosity::kVerbose) print_traceback(e);
    return 1;
  } catch (const HostError& e) {
    // The interpreter's own error, carried through the library.
    print_error(c.name, e.what());
    if (verbosity() == Verbosity::kVerbose) {
      try {
        // The error keeps the interpreter exception it came from; only a Python one has a
        // traceback to show, anything else is passed over.
        if (e.original()) std::rethrow_exception(e.original());
      } catch (py::error_already_set& original) {
        print_traceback(original);
      } catch (...) {
      }
    }
    return 1;
  } catch (const std::exception& e) {
    print_error(c.name, e.what());
    if (verbosity() == Verbosity::kVerbose) print_cpp_cause(e);
    return 1;
  }
}

int run_main() {
  // A command that ends with a message says why on stderr, as errors do.
  set_failures_to_stderr(true);
  // Switches failure messages back to their usual stream when run_main returns or throws.
  struct Restore {
    ~Restore() { set_failures_to_stderr(false); }
  } restore;
  py::list argv = py::module_::import("sys").attr("argv");
  std::vector<std::string> words;
  bool help = false, show_version = false;
  // The options every command takes, anywhere on the line before "--".
  bool after_dashes = false;
  // Starts at 1 to skip argv[0].
  for (size_t i = 1; i < py::len(argv); ++i) {
    std::string w = py::str(argv[i]).cast<std::string>();
    if (!after_dashes) {
      // Global options are taken anywhere before "--" and removed from the words, so "build -v" is
      // the same as "-v build".
      if (w == "-h" || w == "--help") { help = true; continue; }
      if (w == "--version") { show_version = true; continue; }
      // With both -q and -v, the last one given wins.
      if (w == "-q" || w == "--quiet") { set_verbosity(Verbosity::kQuiet); continue; }
      if (w == "-v" || w == "--verbose") { set_verbosity(Verbosity::kVerbose); continue; }
      // "--" stays in the words, so parse_command also sees where options end.
      if (w == "--") after_dashes = true;
    }
    words.push_back(w);
  }
  try {
    // --help wins over --version when both are given.
    if (show_version && !help) {
      print_line(std::string(kProg) + " " + version());
      return 0;
    }
    // "help build" shows the usage of build; "help" alone or "--help" with no command prints the
    // main usage with status 0; no words at all print it to stderr with status 2.
    if (words.empty() || words[0] == "help") {
      if (!words.empty() && words.size() > 1) {
        help = true;
        words.erase(words.begin());
      } else if (help || !words.empty()) {
        print_line(main_usage());
        return 0;
      } else {  // no command at all: a usage error
        write_stderr(main_usage());
        return 2;
      }
    }
    // A lone "-" is not an option here; it goes on to command lookup.
    if (words[0].size() > 1 && words[0][0] == '-') {  // an option before any command
      print_error("", "unknown option: " + words[0]);
      std::vector<std::string> names(std::begin(kGlobalOptions), std::end(kGlobalOptions));
      // The "=value" part is cut off before looking for a close name: "--verbos=1" suggests
      // "--verbose".
      if (auto near = closest(words[0].substr(0, words[0].find('=')), names))
        write_stderr("did you mean '" + *near + "'?");
      write_stderr(std::string("Run '") + kProg + " --help' for the list of commands and options.");
      return 2;
    }
    size_t used = 0;
    const Command* c = find_command(words, &used);
    if (!c) {
      std::vector<std::string> names;
      // First words only, so "token" appears once for each token command; closest is unaffected by
      // the repeats.
      for (const Command& cmd : commands()) names.push_back(cmd.name.substr(0, cmd.name.find(' ')));
      // A group word alone ("token") or with an unknown sub-command.
      std::vector<std::string> subs;
      for (const Command& cmd : commands())
        if (cmd.name.rfind(words[0] + " ", 0) == 0) subs.push_back(cmd.name.substr(words[0].size() + 1));
      // "token --help" prints the group's list with status 0, since no single command is named.
      if (!subs.empty() && help && words.size() == 1) {  // "token --help": the group's commands
        std::string text =
            "usage: " + std::string(kProg) + " " + words[0] + " <sub-command> [args]\n\nsub-commands:\n";
        for (const Command& cmd : commands())
          if (cmd.name.rfind(words[0] + " ", 0) == 0)
            text += pad("  " + cmd.name.substr(words[0].size() + 1), 10) + cmd.summary + "\n";
        text += std::string("\nRun '") + kProg + " " + words[0] + " <sub-command> --help' for one of them.";
        print_line(text);
        return 0;
      }
      if (!subs.empty()) {
        std::string list;
        for (const std::string& s : subs) list += (list.empty() ? "" : ", ") + s;
        UsageError e{words.size() < 2 ? "missing sub-command (one of: " + list + ")"
                                      : "unknown sub-command '" + words[1] + "' (one of: " + list + ")"};
        // "token ad" gives the hint "token add": the prefix rule makes its distance 1.
        if (words.size() >= 2)
          if (auto near = closest(words[1], subs)) e.hint = "did you mean '" + words[0] + " " + *near + "'?";
        print_error(words[0], e.text);
        if (!e.hint.empty()) write_stderr(e.hint);
        return 2;
      }
      print_error("", "unknown command '" + words[0] + "'");
      if (auto near = closest(words[0], names)) write_stderr("did you mean '" + *near + "'?");
      write_stderr(std::string("Run '") + kProg + " --help' for the list of commands.");
      return 2;
    }
    if (help) {
      print_line(command_usage(*c));
      return 0;
    }
    // The words after the command name; for "token add KEY" that is ["KEY"].
    std::vector<std::string> rest(words.begin() + static_cast<long>(used), words.end());
    try {
      return run_command(*c, rest);
    } catch (const UsageError& e) {
      print_error(c->name, e.text);
      if (!e.hint.empty()) write_stderr(e.hint);
      write_stderr("usage: " + arg_line(*c));
      return 2;
    }
  } catch (py::error_already_set& e) {
    // A broken pipe while printing help or usage ends as it does inside a command; any other
    // Python error goes back to the interpreter.
    if (e.matches(PyExc_BrokenPipeError)) return closed_pipe();
    throw;
  }
}

}  // namespace

void bind_cli(py::module_& m) {
  m.attr("__version__") = version();
  // Exposed to Python as main(), whose return value is the exit status.
  m.def("main", &run_main, "Entry point of the tesmor-cmd command.");
}

}  // namespace tesmor::py_bind

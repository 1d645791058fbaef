// The tesmor-cmd driver. One table of commands, from which --help, the usage
// of each command, argument checking, dispatch, the shell completion script
// and the "did you mean" hints are all made.
//
// Exit status: 0 success, 1 failure, 2 usage error (missing, extra or unknown
// arguments, a value that is not allowed). Errors go to stderr.
#include <algorithm>
#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "admin/admin.h"
#include "core/fs.h"
#include "core/output.h"
#include "python/django_host.h"
#include "python/host.h"
#include "python/modules.h"
#include "python/scaffold_host.h"
#include "scaffold/apps.h"
#include "scaffold/killport.h"
#include "scaffold/project.h"

namespace tesmor::py_bind {

namespace {

constexpr const char* kProg = "tesmor-cmd";

enum class Kind { kText, kPort, kFlag, kDays };

// An option: "--name VALUE" (or "--name=VALUE"), or a flag without a value.
struct Opt {
  const char* name;
  const char* metavar;  // nullptr for a flag
  const char* fallback;  // the default, as shown in the usage (nullptr: none)
  const char* help;
  Kind kind = Kind::kText;
  bool is_dir = false;  // completed with folder names
};

// A positional argument.
struct Arg {
  const char* name;
  const char* help;
  bool optional = false;
  std::vector<std::string> choices = {};
  Kind kind = Kind::kText;
};

struct Parsed {
  std::vector<std::string> args;
  std::map<std::string, std::string> opts;  // by option name; flags hold "1"

  std::string arg(size_t i) const { return i < args.size() ? args[i] : ""; }
  std::optional<std::string> opt(const std::string& name) const {
    auto it = opts.find(name);
    if (it == opts.end()) return std::nullopt;
    return it->second;
  }
  bool flag(const std::string& name) const { return opts.count(name) > 0; }
};

struct Command {
  std::string name;  // the command words, e.g. "build" or "token add"
  const char* summary;
  std::vector<Arg> args;
  std::vector<Opt> opts;
  int (*run)(const Parsed& p);
  const char* notes = nullptr;  // extra text at the end of the usage
};

// A usage error: the message, and the command whose usage it concerns.
struct UsageError {
  std::string text;
  const Command* command = nullptr;
  std::string hint;  // an extra line, e.g. "did you mean ..."
};

py::object call(const char* module, const char* fn, const py::args& args = py::args(),
                const py::kwargs& kwargs = py::kwargs()) {
  py::module_ mod = py::module_::import((std::string("tesmor_cmd.") + module).c_str());
  return mod.attr(fn)(*args, **kwargs);
}

int exit_for(bool ok) { return ok ? 0 : 1; }

// The scaffolding commands read the name from sys.argv[2], as the framework's
// front end gives it (program, command word, name): the argument vector is
// put into that form while one runs.
class FrontEndArgv {
 public:
  FrontEndArgv(const std::string& command, const std::vector<std::string>& args) {
    py::module_ sys = py::module_::import("sys");
    saved_ = sys.attr("argv");
    py::list argv;
    argv.append(py::len(saved_) > 0 ? py::object(saved_[py::int_(0)]) : py::object(py::str(kProg)));
    argv.append(command);
    for (const std::string& a : args) argv.append(a);
    sys.attr("argv") = argv;
  }
  ~FrontEndArgv() { py::module_::import("sys").attr("argv") = saved_; }

 private:
  py::object saved_;
};

int scaffold_command(const std::string& command, const Parsed& p, bool (*fn)(scaffold::Host&)) {
  FrontEndArgv argv(command, p.args);
  return exit_for(py_host::run_scaffold([fn] { return fn(py_host::scaffold_host()); }));
}

int admin_command(bool (*fn)(admin::Django&)) {
  py_host::HostDjango django;
  return exit_for(fn(django));
}

const Opt kRootOpt{"--root", "DIR", "~/.local/share/tesmor/update-server",
                   "folder holding the update areas", Kind::kText, true};

const std::vector<Command>& commands() {
  static const std::vector<Command> table = {
      {"build", "Build the workspace in the current folder into build/ with its release manifest", {}, {},
       [](const Parsed&) { return call("build", "build"), 0; }},
      {"publish", "Pack the build for <os> and upload it to the update server, or put it into an object store",
       {{"<os>", "the build's operating system", false, {"windows", "macos", "linux"}},
        {"<code>", "the verification code the update server expects for this application "
                   "(free text, may be empty: '')"}},
       {{"--server", "URL", "$TESMOR_SERVER_URL, else the library's base URL",
         "the update server to publish to"},
        {"--allow-downgrade", nullptr, nullptr,
         "publish even when the server has a newer version", Kind::kFlag},
        {"--to", "s3://BUCKET/PREFIX", "builder.toml's publish_to, else the update server",
         "put the release into S3-compatible object storage instead (AWS_* settings)"},
        {"--replace", nullptr, nullptr,
         "object store: replace a published version whose files differ", Kind::kFlag},
        {"--connections", "N", "8", "object store: parallel connections"},
        {"--expires", "DAYS", "90", "days until installations stop taking this release (signed releases)",
         Kind::kDays},
        {"--rollback-to", "VERSION", nullptr,
         "sign that published version anew as the newest release, so installations go back to it"}},
       [](const Parsed& p) {
         // Only the options given are passed on, so publish() without them
         // keeps working as before.
         py::kwargs kw;
         if (auto url = p.opt("--server")) kw["server_url"] = *url;
         if (p.flag("--allow-downgrade")) kw["allow_downgrade"] = true;
         if (auto to = p.opt("--to")) kw["to"] = *to;
         if (p.flag("--replace")) kw["replace"] = true;
         if (auto n = p.opt("--connections")) {
           int value = 0;
           try {
             value = std::stoi(*n);
           } catch (const std::exception&) {
           }
           if (value < 1 || value > 64) {
             print_failure("--connections must be a number from 1 to 64");
             return 2;
           }
           kw["connections"] = value;
         }
         if (auto days = p.opt("--expires")) kw["expires_days"] = std::stoi(*days);
         if (auto version = p.opt("--rollback-to")) kw["rollback_to"] = *version;
         return exit_for(call("publish", "publish", py::make_tuple(p.arg(0), p.arg(1)), kw).cast<bool>());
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
           keep = std::stoi(p.opt("--keep").value_or("0"));
         } catch (const std::exception&) {
         }
         if (keep < 1) {
           print_failure("--keep N is required, N at least 1");
           return 2;
         }
         py::kwargs kw;
         if (auto to = p.opt("--to")) kw["to"] = *to;
         if (auto root = p.opt("--root")) kw["root"] = *root;
         if (p.flag("--dry-run")) kw["dry_run"] = true;
         return exit_for(call("publish", "prune", py::make_tuple(keep), kw).cast<bool>());
       }},
      {"keygen", "Make the release signing key pair (secret key in the tesmor config folder, "
                 "public key signing.pub in the current folder)", {},
       {{"--rotate", nullptr, nullptr,
         "make the next key beside the existing one (both sign until the old one is retired)", Kind::kFlag},
        {"--revoke", "KEYID", nullptr,
         "give up a key for good: later releases tell installations never to trust it again"}},
       [](const Parsed& p) {
         py::kwargs kw;
         if (p.flag("--rotate")) kw["rotate"] = true;
         if (auto id = p.opt("--revoke")) kw["revoke"] = *id;
         return call("keygen", "keygen", py::make_tuple(), kw), 0;
       }},
      {"token add", "Make an upload token for an area of the update server and print it once",
       {{"KEY", "the area's access key, or '*' for every area"}}, {kRootOpt},
       [](const Parsed& p) {
         return call("token", "add", py::make_tuple(p.arg(0), p.opt("--root").value_or(""))), 0;
       }},
      {"token list", "List the update server's upload tokens (id, creation time, area)", {}, {kRootOpt},
       [](const Parsed& p) { return call("token", "list", py::make_tuple(p.opt("--root").value_or(""))), 0; }},
      {"token revoke", "Revoke an upload token", {{"ID", "the token's id, as token list shows it"}},
       {kRootOpt},
       [](const Parsed& p) {
         return call("token", "revoke", py::make_tuple(p.arg(0), p.opt("--root").value_or(""))), 0;
       }},
      {"deploy", "Write the GitHub Actions workflow into .github/workflows", {}, {},
       [](const Parsed&) { return call("deploy", "deploy"), 0; }},
      {"serve", "Run the reference update server", {},
       {kRootOpt,
        {"--port", "N", "8000", "TCP port to listen on (1-65535)", Kind::kPort},
        {"--host", "ADDR", "127.0.0.1", "address to listen on"},
        {"--workers", "N", "64", "threads serving requests"},
        {"--max-upload-mb", "N", "2048", "largest upload body, in MB"},
        {"--max-files", "N", "200000", "most members an uploaded archive may hold"},
        {"--max-unpacked-mb", "N", "16384", "largest unpacked size of an upload, in MB"},
        {"--max-ratio", "N", "1000", "highest compression ratio of one archive member"}},
       [](const Parsed& p) {
         std::vector<std::string> args;
         for (const char* name : {"--root", "--port", "--host", "--workers", "--max-upload-mb", "--max-files",
                                  "--max-unpacked-mb", "--max-ratio"})
           if (auto v = p.opt(name)) args.insert(args.end(), {name, *v});
         return call("server", "main", py::make_tuple(args)).cast<int>();
       }},
      {"check-update", "Run the update check of an installed application",
       {{"<app>", "the application's name"}, {"<version>", "the installed version"}},
       {{"--app-dir", "DIR", "the current folder", "the installed application's folder", Kind::kText, true}},
       [](const Parsed& p) {
         std::string dir = p.opt("--app-dir").value_or(".");
         // The check itself passes over a folder without the installation's
         // manifest in silence, as at an application's start; asked for by
         // hand, that is a mistake to point out.
         py::tuple platform = call("auto_update", "_detect_platform");
         std::string manifest = "manifest--" + p.arg(0) + "-" + platform[0].cast<std::string>() + "-" +
                                platform[1].cast<std::string>() + ".json";
         if (!is_file(path_join(dir, manifest))) {
           print_failure("No installation of " + p.arg(0) + " in " + absolute_path(dir) + ": " + manifest +
                         " not found (choose the application's folder with --app-dir)");
           return 1;
         }
         bool started = call("auto_update", "_check_update_in", py::make_tuple(dir, p.arg(0), p.arg(1)))
                            .cast<bool>();
         print_line(started ? "update started" : "no update");
         return 0;
       }},
      {"init", "Lay out a workspace in the current folder",
       {{"[NAME]", "the project name in pyproject.toml (default: tesmor)", true}}, {},
       [](const Parsed& p) { return exit_for(call("init", "create_file", py::make_tuple(p.arg(0))).cast<bool>()); }},
      {"project", "Create project package NAME and its workspace",
       {{"NAME", "the package name (a Python identifier)"}}, {},
       [](const Parsed& p) { return scaffold_command("project", p, &scaffold::project); }},
      {"plugins", "Create plugin package NAME and its workspace",
       {{"NAME", "the package name (a Python identifier)"}}, {},
       [](const Parsed& p) { return scaffold_command("plugins", p, &scaffold::plugins); }},
      {"market", "Copy the installed project package NAME into the current folder",
       {{"NAME", "the installed package"},
        {"[FOLDER]", "the project name recorded in setup.ini (default: empty)", true}}, {},
       [](const Parsed& p) {
         FrontEndArgv argv("market", {p.arg(0)});
         return exit_for(call("market", "_copy_project", py::make_tuple(p.arg(1))).cast<bool>());
       }},
      {"createapp", "Add app NAME to the workspace's project",
       {{"NAME", "the app name (a Python identifier)"}}, {},
       [](const Parsed& p) { return scaffold_command("createapp", p, &scaffold::new_app); }},
      {"createapi", "Add API app NAME to the workspace's project",
       {{"NAME", "the app name (a Python identifier)"}}, {},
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
         int port = std::stoi(p.arg(0));
         py::gil_scoped_release nogil;
         return exit_for(scaffold::kill_process_on_port(port));
       }},
      {"welcome", "Print the banner", {}, {},
       [](const Parsed&) { return call("welcome", "welcome"), 0; }},
      {"baseurl", "Print the server base URL", {}, {},
       [](const Parsed&) {
         print_line(call("baseurl", "baseurl").cast<std::string>());
         return 0;
       }},
      {"completion", "Print the shell completion script",
       {{"<shell>", "the shell", false, {"bash"}}}, {}, nullptr,
       "Load it with: source <(tesmor-cmd completion bash)"},
  };
  return table;
}

// ---- Texts made from the table ----

std::string arg_line(const Command& c) {
  std::string s = std::string(kProg) + " " + c.name;
  for (const Opt& o : c.opts) s += std::string(" [") + o.name + (o.metavar ? std::string(" ") + o.metavar : "") + "]";
  for (const Arg& a : c.args) s += std::string(" ") + a.name;
  return s;
}

// s and at least two blanks, filled up to width.
std::string pad(std::string s, size_t width) {
  s.resize(std::max(width, s.size() + 2), ' ');
  return s;
}

std::string command_usage(const Command& c) {
  std::string s = "usage: " + arg_line(c) + "\n\n" + c.summary + ".\n";
  if (!c.args.empty()) {
    s += "\narguments:\n";
    for (const Arg& a : c.args) {
      std::string help = a.help;
      if (!a.choices.empty()) {
        help += "; one of:";
        for (const std::string& ch : a.choices) help += " " + ch;
      }
      s += pad("  " + std::string(a.name), 20) + help + "\n";
    }
  }
  s += "\noptions:\n";
  for (const Opt& o : c.opts) {
    std::string head = std::string("  ") + o.name + (o.metavar ? std::string(" ") + o.metavar : "");
    std::string help = o.help;
    if (o.fallback) help += std::string(" (default: ") + o.fallback + ")";
    s += pad(head, 20) + help + "\n";
  }
  s += pad("  -q, --quiet", 20) + "print less (no progress, no banner)\n";
  s += pad("  -v, --verbose", 20) + "print more (the full error report on failure)\n";
  s += pad("  -h, --help", 20) + "show this help and do nothing else\n";
  if (c.notes) s += std::string("\n") + c.notes + "\n";
  s.pop_back();
  return s;
}

std::string main_usage() {
  std::string s = std::string("usage: ") + kProg + " [-h] [--version] [-q | -v] <command> [args]\n\ncommands:\n";
  size_t width = 0;
  for (const Command& c : commands()) width = std::max(width, c.name.size() + 4);
  for (const Command& c : commands()) s += pad("  " + c.name, width) + c.summary + "\n";
  s += "\noptions:\n";
  s += pad("  -h, --help", 18) + "show help (also after a command: its usage)\n";
  s += pad("  --version", 18) + "print the version\n";
  s += pad("  -q, --quiet", 18) + "print less (no progress, no banner)\n";
  s += pad("  -v, --verbose", 18) + "print more (the full error report on failure)\n";
  s += std::string("\nRun '") + kProg + " <command> --help' for one command.";
  return s;
}

// Edits (insert, delete, replace, swap of neighbours) that turn a into b.
size_t edit_distance(const std::string& a, const std::string& b) {
  std::vector<std::vector<size_t>> d(a.size() + 1, std::vector<size_t>(b.size() + 1));
  for (size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
  for (size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    for (size_t j = 1; j <= b.size(); ++j) {
      d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1)});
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
    size_t d = edit_distance(word, c);
    bool prefix = word.size() >= 2 && c.rfind(word, 0) == 0;
    if (prefix) d = std::min<size_t>(d, 1);
    size_t limit = std::max<size_t>(1, std::min(c.size(), word.size()) / 3);
    if (d <= limit && (!best || d < best_d)) {
      best = c;
      best_d = d;
    }
  }
  return best;
}

std::string completion_bash() {
  std::vector<std::string> value_opts, dir_opts;
  std::vector<std::string> first_words;
  for (const Command& c : commands()) {
    std::string first = c.name.substr(0, c.name.find(' '));
    if (std::find(first_words.begin(), first_words.end(), first) == first_words.end())
      first_words.push_back(first);
    for (const Opt& o : c.opts) {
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
  s += "  local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD-1]} w i list=\n";
  s += "  local -a words=()\n";
  s += "  for ((i = 1; i < COMP_CWORD; i++)); do\n";
  s += "    w=${COMP_WORDS[i]}\n";
  s += "    case $w in\n";
  if (!all_value_opts.empty()) s += "      " + join(all_value_opts, "|") + ") ((i++)) ;;\n";
  s += "      -*) ;;\n";
  s += "      *) words+=(\"$w\") ;;\n";
  s += "    esac\n";
  s += "  done\n";
  s += "  case $prev in\n";
  if (!dir_opts.empty()) s += "    " + join(dir_opts, "|") + ") COMPREPLY=($(compgen -d -- \"$cur\")); return ;;\n";
  if (!value_opts.empty()) s += "    " + join(value_opts, "|") + ") COMPREPLY=(); return ;;\n";
  s += "  esac\n";
  s += "  case \"${words[*]}\" in\n";
  s += "    \"\") list=\"" + join(first_words, " ") + " --version " + globals + "\" ;;\n";
  // Groups of sub-commands ("token" -> "add list revoke").
  std::map<std::string, std::vector<std::string>> groups;
  for (const Command& c : commands()) {
    size_t sp = c.name.find(' ');
    if (sp != std::string::npos) groups[c.name.substr(0, sp)].push_back(c.name.substr(sp + 1));
  }
  for (const auto& [group, subs] : groups) s += "    \"" + group + "\") list=\"" + join(subs, " ") + "\" ;;\n";
  for (const Command& c : commands()) {
    std::vector<std::string> opts;
    for (const Opt& o : c.opts) opts.push_back(o.name);
    std::string o = join(opts, " ");
    o += (o.empty() ? "" : " ") + globals;
    if (!c.args.empty() && !c.args[0].choices.empty()) {
      s += "    \"" + c.name + "\") list=\"" + join(c.args[0].choices, " ") + " " + o + "\" ;;\n";
      s += "    \"" + c.name + " \"*) list=\"" + o + "\" ;;\n";
    } else {
      s += "    \"" + c.name + "\"|\"" + c.name + " \"*) list=\"" + o + "\" ;;\n";
    }
  }
  s += "  esac\n";
  s += "  COMPREPLY=($(compgen -W \"$list\" -- \"$cur\"))\n";
  s += "}\n";
  s += "complete -o default -F _tesmor_cmd tesmor-cmd";
  return s;
}

// ---- Parsing ----

bool valid_port(const std::string& v) {
  if (v.empty() || v.size() > 5 || v.find_first_not_of("0123456789") != std::string::npos) return false;
  int n = std::stoi(v);
  return n >= 1 && n <= 65535;
}

bool valid_days(const std::string& v) {
  if (v.empty() || v.size() > 4 || v.find_first_not_of("0123456789") != std::string::npos) return false;
  int n = std::stoi(v);
  return n >= 1 && n <= 3650;
}

void check_value(const std::string& what, const std::string& value, Kind kind,
                 const std::vector<std::string>& choices, const Command& c) {
  if (kind == Kind::kPort && !valid_port(value))
    throw UsageError{"invalid port for " + what + ": '" + value + "' (a number from 1 to 65535)", &c};
  if (kind == Kind::kDays && !valid_days(value))
    throw UsageError{"invalid number of days for " + what + ": '" + value + "' (a number from 1 to 3650)", &c};
  if (!choices.empty() && std::find(choices.begin(), choices.end(), value) == choices.end()) {
    std::string list;
    for (const std::string& ch : choices) list += (list.empty() ? "" : ", ") + ch;
    UsageError e{"invalid " + what + ": '" + value + "' (choose from " + list + ")", &c};
    if (auto near = closest(value, choices)) e.hint = "did you mean '" + *near + "'?";
    throw e;
  }
}

Parsed parse_command(const Command& c, const std::vector<std::string>& words) {
  Parsed p;
  bool only_args = false;
  for (size_t i = 0; i < words.size(); ++i) {
    const std::string& w = words[i];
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
    if (w.rfind("--", 0) == 0 && eq != std::string::npos) {
      name = w.substr(0, eq);
      value = w.substr(eq + 1);
      has_value = true;
    }
    const Opt* opt = nullptr;
    for (const Opt& o : c.opts)
      if (name == o.name) opt = &o;
    if (!opt) {
      std::vector<std::string> names;
      for (const Opt& o : c.opts) names.push_back(o.name);
      UsageError e{"unknown option: " + name, &c};
      if (auto near = closest(name, names)) e.hint = "did you mean '" + *near + "'?";
      throw e;
    }
    if (!opt->metavar) {
      if (has_value) throw UsageError{"option " + name + " takes no value", &c};
      p.opts[name] = "1";
      continue;
    }
    if (!has_value) {
      if (i + 1 >= words.size()) throw UsageError{"option " + name + " needs a value", &c};
      value = words[++i];
    }
    check_value("value of " + name, value, opt->kind, {}, c);
    p.opts[name] = value;
  }
  size_t required = 0;
  for (const Arg& a : c.args) required += a.optional ? 0 : 1;
  if (p.args.size() < required) throw UsageError{"missing argument " + std::string(c.args[p.args.size()].name), &c};
  if (p.args.size() > c.args.size()) throw UsageError{"unexpected argument '" + p.args[c.args.size()] + "'", &c};
  for (size_t i = 0; i < p.args.size(); ++i)
    check_value(c.args[i].name, p.args[i], c.args[i].kind, c.args[i].choices, c);
  return p;
}

void write_stderr(const std::string& text) {
  py::object err = py::module_::import("sys").attr("stderr");
  if (err.is_none()) return;
  err.attr("write")(text + "\n");
  err.attr("flush")();
}

void print_error(const std::string& cmd, const std::string& text) {
  write_stderr(std::string(kProg) + (cmd.empty() ? "" : " " + cmd) + ": error: " + text);
}

// The command named by the leading words, and how many words it took.
const Command* find_command(const std::vector<std::string>& words, size_t* used) {
  const Command* found = nullptr;
  for (const Command& c : commands()) {
    size_t n = 0, pos = 0;
    bool match = true;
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
    if (match && (!found || n > *used)) {
      found = &c;
      *used = n;
    }
  }
  return found;
}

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
    int null_fd = os.attr("open")(os.attr("devnull"), os.attr("O_WRONLY")).cast<int>();
    os.attr("dup2")(null_fd, sys.attr("stdout").attr("fileno")());
    os.attr("close")(null_fd);
  } catch (py::error_already_set&) {
  }
  return 1;
}

void print_traceback(py::error_already_set& e) {
  py::object tb = py::module_::import("traceback");
  py::object lines = tb.attr("format_exception")(e.type(), e.value(), e.trace());
  std::string text = py::str("").attr("join")(lines).cast<std::string>();
  if (!text.empty() && text.back() == '\n') text.pop_back();
  write_stderr(text);
}

int run_command(const Command& c, const std::vector<std::string>& rest) {
  Parsed p = parse_command(c, rest);
  if (!c.run) {  // completion
    print_line(completion_bash());
    return 0;
  }
  try {
    return c.run(p);
  } catch (py::error_already_set& e) {
    if (e.matches(PyExc_KeyboardInterrupt)) return 130;
    if (e.matches(PyExc_SystemExit)) throw;
    if (e.matches(PyExc_BrokenPipeError)) return closed_pipe();
    if (verbosity() == Verbosity::kVerbose) print_traceback(e);
    print_error(c.name, py::str(e.value()).cast<std::string>());
    return 1;
  } catch (const std::exception& e) {
    print_error(c.name, e.what());
    return 1;
  }
}

int run_main() {
  // A command that ends with a message says why on stderr, as errors do.
  set_failures_to_stderr(true);
  struct Restore {
    ~Restore() { set_failures_to_stderr(false); }
  } restore;
  py::list argv = py::module_::import("sys").attr("argv");
  std::vector<std::string> words;
  bool help = false, show_version = false;
  // The options every command takes, anywhere on the line before "--".
  bool after_dashes = false;
  for (size_t i = 1; i < py::len(argv); ++i) {
    std::string w = py::str(argv[i]).cast<std::string>();
    if (!after_dashes) {
      if (w == "-h" || w == "--help") { help = true; continue; }
      if (w == "--version") { show_version = true; continue; }
      if (w == "-q" || w == "--quiet") { set_verbosity(Verbosity::kQuiet); continue; }
      if (w == "-v" || w == "--verbose") { set_verbosity(Verbosity::kVerbose); continue; }
      if (w == "--") after_dashes = true;
    }
    words.push_back(w);
  }
  try {
    if (show_version && !help) {
      print_line(std::string(kProg) + " " + version());
      return 0;
    }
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
    size_t used = 0;
    const Command* c = find_command(words, &used);
    if (!c) {
      std::vector<std::string> names;
      for (const Command& cmd : commands()) names.push_back(cmd.name.substr(0, cmd.name.find(' ')));
      // A group word alone ("token") or with an unknown sub-command.
      std::vector<std::string> subs;
      for (const Command& cmd : commands())
        if (cmd.name.rfind(words[0] + " ", 0) == 0) subs.push_back(cmd.name.substr(words[0].size() + 1));
      if (!subs.empty()) {
        std::string list;
        for (const std::string& s : subs) list += (list.empty() ? "" : ", ") + s;
        UsageError e{words.size() < 2 ? "missing sub-command (one of: " + list + ")"
                                      : "unknown sub-command '" + words[1] + "' (one of: " + list + ")"};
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
    if (e.matches(PyExc_BrokenPipeError)) return closed_pipe();
    throw;
  }
}

}  // namespace

void bind_cli(py::module_& m) {
  m.attr("__version__") = version();
  m.def("main", &run_main, "Entry point of the tesmor-cmd command.");
}

}  // namespace tesmor::py_bind

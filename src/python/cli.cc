// The tesmor-cmd driver: one table of subcommands, from which both --help and
// dispatch are made. Each command calls the library's public function for it.
#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "core/output.h"
#include "python/host.h"
#include "python/modules.h"

namespace tesmor::py_bind {

namespace {

using Args = std::vector<std::string>;

py::object call(const char* module, const char* fn, const py::args& args = py::args()) {
  py::module_ mod = py::module_::import((std::string("tesmor_cmd.") + module).c_str());
  return mod.attr(fn)(*args);
}

int exit_for(const py::object& result) { return result.cast<bool>() ? 0 : 1; }

struct Command {
  const char* name;
  const char* args;
  const char* summary;
  // Most commands call module.fn() without arguments (the scaffolding ones
  // read the name from sys.argv) and exit with 0; the others do what run says.
  const char* module = nullptr;
  const char* fn = nullptr;
  int (*run)(const Args& a) = nullptr;
  size_t min_args = 0;  // fewer prints the usage line and fails
};

const Command kCommands[] = {
    {"build", "", "Build the workspace in the current folder into build/ with its release manifest",
     "build", "build"},
    {"publish", "<os> <code> [--server URL] [--allow-downgrade]",
     "Pack the build for <os> and upload it to the update server",
     nullptr, nullptr,
     [](const Args& a) {
       py::object server = py::none();
       bool allow_downgrade = false;
       Args pos;
       for (size_t i = 0; i < a.size(); ++i) {
         if (a[i] == "--allow-downgrade") allow_downgrade = true;
         else if (a[i] == "--server" && i + 1 < a.size()) server = py::str(a[++i]);
         else if (a[i].rfind("--server=", 0) == 0) server = py::str(a[i].substr(9));
         else pos.push_back(a[i]);
       }
       if (pos.size() != 2) throw std::invalid_argument("usage: tesmor-cmd publish <os> <code> [--server URL] [--allow-downgrade]");
       return exit_for(call("publish", "publish", py::make_tuple(pos[0], pos[1], "", server, allow_downgrade)));
     },
     2},
    {"keygen", "", "Make a release signing key pair (secret key in ~/.config/tesmor, public key in signing.pub)",
     "keygen", "keygen"},
    {"token", "add KEY | list | revoke ID [--root DIR]", "Manage the update server's upload tokens",
     nullptr, nullptr,
     [](const Args& a) {
       std::string root;
       Args pos;
       for (size_t i = 0; i < a.size(); ++i) {
         if (a[i] == "--root" && i + 1 < a.size()) root = a[++i];
         else pos.push_back(a[i]);
       }
       if (pos.size() == 2 && pos[0] == "add") return call("token", "add", py::make_tuple(pos[1], root)), 0;
       if (pos.size() == 1 && pos[0] == "list") return call("token", "list", py::make_tuple(root)), 0;
       if (pos.size() == 2 && pos[0] == "revoke") return call("token", "revoke", py::make_tuple(pos[1], root)), 0;
       throw std::invalid_argument("usage: tesmor-cmd token add KEY | list | revoke ID [--root DIR]");
     },
     1},
    {"deploy", "", "Write the GitHub Actions workflow into .github/workflows",
     "deploy", "deploy"},
    {"serve", "[--root DIR] [--port N] [--host ADDR]", "Run the reference update server",
     nullptr, nullptr,
     [](const Args& a) { return call("server", "main", py::make_tuple(a)).cast<int>(); }},
    {"check-update", "<app> <version>", "Run the update check of an installed application",
     nullptr, nullptr, [](const Args& a) {
       bool r = call("auto_update", "check_update", py::make_tuple(a[0], a[1])).cast<bool>();
       print_line(r ? "update started" : "no update");
       return 0;
     },
     2},
    {"init", "[NAME]", "Lay out a workspace in the current folder (NAME names the project)",
     nullptr, nullptr,
     [](const Args& a) { return exit_for(call("init", "create_file", py::make_tuple(a.empty() ? "" : a[0]))); }},
    {"project", "NAME", "Create project package NAME and its workspace",
     "project", "project"},
    {"plugins", "NAME", "Create plugin package NAME and its workspace",
     "plugins", "plugins"},
    {"market", "NAME [FOLDER]", "Copy the installed project package NAME into the current folder",
     nullptr, nullptr, [](const Args& a) {
       return call("market", "copy_project", py::make_tuple(a.size() > 1 ? a[1] : "")), 0;
     }},
    {"createapp", "NAME", "Add app NAME to the workspace's project",
     "createapp", "new_app"},
    {"createapi", "NAME", "Add API app NAME to the workspace's project",
     "createapi", "new_api"},
    {"migrate", "", "Apply the Django migrations", "migrate", "migrate"},
    {"initadmin", "", "Make sure the administrator account exists",
     "initadmin", "init_admin"},
    {"initpwd", "", "Reset the administrator's password to the initial one",
     "initpwd", "init_password"},
    {"killport", "PORT", "Kill the process listening on TCP port PORT",
     nullptr, nullptr, [](const Args& a) {
       return call("killport", "kill_process_on_port", py::make_tuple(std::stoi(a[0]))), 0;
     },
     1},
    {"welcome", "", "Print the banner", "welcome", "welcome"},
    {"baseurl", "", "Print the server base URL", nullptr, nullptr,
     [](const Args&) {
       print_line(call("baseurl", "baseurl").cast<std::string>());
       return 0;
     }},
};

// "name args", as a command is typed.
std::string command_line(const Command& c) {
  return std::string(c.name) + (*c.args ? std::string(" ") + c.args : "");
}

std::string usage_head(const Command& c) { return "  " + command_line(c); }

void print_usage() {
  size_t width = 0;
  for (const Command& c : kCommands) width = std::max(width, usage_head(c).size() + 2);
  std::string s = "usage: tesmor-cmd <command> [args]\n\ncommands:\n";
  for (const Command& c : kCommands) {
    std::string head = usage_head(c);
    head.resize(width, ' ');
    s += head + c.summary + "\n";
  }
  s += "\nRun 'tesmor-cmd <command> --help' for one command.";
  print_line(s);
}

void print_error(const std::string& cmd, const std::string& text) {
  std::string line = "tesmor-cmd" + (cmd.empty() ? "" : " " + cmd) + ": error: " + text + "\n";
  py::object err = py::module_::import("sys").attr("stderr");
  if (!err.is_none()) {
    err.attr("write")(line);
    err.attr("flush")();
  }
}

int run_main() {
  py::list argv = py::module_::import("sys").attr("argv");
  Args words;
  for (size_t i = 1; i < py::len(argv); ++i) words.push_back(py::str(argv[i]).cast<std::string>());
  if (words.empty() || words[0] == "--help" || words[0] == "-h" || words[0] == "help") {
    print_usage();
    return words.empty() ? 2 : 0;
  }
  for (const Command& c : kCommands) {
    if (words[0] != c.name) continue;
    Args rest(words.begin() + 1, words.end());
    if (!rest.empty() && (rest[0] == "--help" || rest[0] == "-h")) {
      print_line("usage: tesmor-cmd " + command_line(c) + "\n\n" + c.summary + ".");
      return 0;
    }
    if (rest.size() < c.min_args) {
      print_line("Usage: tesmor-cmd " + command_line(c));
      return 1;
    }
    try {
      if (!c.run) return call(c.module, c.fn), 0;
      return c.run(rest);
    } catch (py::error_already_set& e) {
      if (e.matches(PyExc_KeyboardInterrupt)) return 130;
      if (e.matches(PyExc_SystemExit)) throw;
      print_error(c.name, py::str(e.value()).cast<std::string>());
      return 1;
    } catch (const std::exception& e) {
      print_error(c.name, e.what());
      return 1;
    }
  }
  print_error("", "unknown command '" + words[0] + "' (see 'tesmor-cmd --help')");
  return 2;
}

}  // namespace

void bind_cli(py::module_& m) {
  m.def("main", &run_main, "Entry point of the tesmor-cmd command.");
}

}  // namespace tesmor::py_bind

#include "python/build_host.h"

#include <pybind11/stl.h>

#include "core/output.h"
#include "core/text.h"
#include "python/host.h"

namespace tesmor::py_host {

namespace py = pybind11;

namespace {

// Looks each name up the way the compiler will (workspace root and its tesmor
// folder first on the search path) without importing it.
std::vector<std::string> missing_packages(const std::vector<std::string>& names) {
  py::module_ sys = py::module_::import("sys");
  py::module_ os = py::module_::import("os");
  py::module_ importlib = py::module_::import("importlib");
  py::object find_spec = py::module_::import("importlib.util").attr("find_spec");
  py::object root = os.attr("getcwd")();
  py::list path = sys.attr("path");
  py::list saved = path.attr("copy")();
  path.attr("insert")(0, os.attr("path").attr("join")(root, "tesmor"));
  path.attr("insert")(0, root);
  importlib.attr("invalidate_caches")();
  py::dict modules = sys.attr("modules");
  std::vector<std::string> missing;
  try {
    for (const std::string& name : names) {
      if (modules.contains(name)) continue;
      bool found = false;
      try {
        found = !find_spec(name).is_none();
      } catch (const py::error_already_set&) {
      }
      if (!found) missing.push_back(name);
    }
  } catch (...) {
    path.attr("clear")();
    path.attr("extend")(saved);
    throw;
  }
  path.attr("clear")();
  path.attr("extend")(saved);
  return missing;
}

// The folder of each top-level package as the compiler will find it on its
// search path (the workspace root and its tesmor folder first), or "" when
// the name is a single module, a namespace package or not found there. What
// this process has imported already does not count: the package on disk is
// what gets compiled.
std::vector<std::string> package_dirs(const std::vector<std::string>& names) {
  py::module_ sys = py::module_::import("sys");
  py::module_ os = py::module_::import("os");
  py::object find_spec = py::module_::import("importlib.machinery").attr("PathFinder").attr("find_spec");
  py::module_::import("importlib").attr("invalidate_caches")();
  py::object root = os.attr("getcwd")();
  py::list path = sys.attr("path").attr("copy")();
  path.attr("insert")(0, os.attr("path").attr("join")(root, "tesmor"));
  path.attr("insert")(0, root);
  std::vector<std::string> dirs;
  for (const std::string& name : names) {
    std::string dir;
    try {
      py::object spec = find_spec(name, path);
      if (!spec.is_none() && !spec.attr("origin").is_none()) {
        py::object locations = spec.attr("submodule_search_locations");
        if (!locations.is_none() && py::len(locations) == 1)
          dir = py::str(locations.attr("__getitem__")(0)).cast<std::string>();
      }
    } catch (const py::error_already_set&) {
    }
    dirs.push_back(dir);
  }
  return dirs;
}

// Walks each dotted name down from its top-level package with the path
// finder alone: nothing is imported, and "a.b" where b is no module of a is
// not found.
std::vector<std::string> findable_modules(const std::vector<std::string>& names) {
  py::module_ sys = py::module_::import("sys");
  py::module_ os = py::module_::import("os");
  py::object find_spec = py::module_::import("importlib.machinery").attr("PathFinder").attr("find_spec");
  py::object builtins = sys.attr("builtin_module_names");
  py::object root = os.attr("getcwd")();
  py::list path = sys.attr("path").attr("copy")();
  path.attr("insert")(0, os.attr("path").attr("join")(root, "tesmor"));
  path.attr("insert")(0, root);
  std::vector<std::string> found;
  for (const std::string& name : names) {
    if (builtins.attr("__contains__")(name).cast<bool>()) continue;
    py::object locations = path;
    std::string dotted;
    bool ok = true;
    for (const std::string& part : split(name, '.')) {
      dotted += (dotted.empty() ? "" : ".") + part;
      py::object spec = py::none();
      try {
        if (!locations.is_none()) spec = find_spec(dotted, locations);
      } catch (const py::error_already_set&) {
      }
      if (spec.is_none()) {
        ok = false;
        break;
      }
      locations = spec.attr("submodule_search_locations");
    }
    if (ok) found.push_back(name);
  }
  return found;
}

}  // namespace

void generate_apps_json() {
  py::module_ sys = py::module_::import("sys");
  py::module_ os = py::module_::import("os");
  py::object root = os.attr("getcwd")();
  sys.attr("path").attr("insert")(0, root);
  // A discovered_apps imported from another workspace would answer for the
  // wrong project.
  py::dict modules = sys.attr("modules");
  if (modules.contains("discovered_apps")) {
    py::object file = py::getattr(modules["discovered_apps"], "__file__", py::none());
    py::object path = os.attr("path");
    if (file.is_none() || !path.attr("dirname")(path.attr("realpath")(file))
                               .equal(path.attr("realpath")(root)))
      modules.attr("pop")("discovered_apps");
  }
  py::object main = py::module_::import("discovered_apps").attr("main");
  {
    ArgvOnlyProgram only_program;
    main(root);
  }
  print_line("[builder] apps.json generated");
}

release::BuildHost build_host() {
  release::BuildHost h;
  h.python_executable = &python_executable;
  h.community_key = &community_key;
  h.generate_apps_json = [] { call_host(&generate_apps_json, Carry::kNothing); };
  h.missing_packages = [](const std::vector<std::string>& names) {
    return call_host([&] { return missing_packages(names); }, Carry::kNothing);
  };
  h.set_env = &set_environ;
  h.package_dirs = [](const std::vector<std::string>& names) {
    return call_host([&] { return package_dirs(names); }, Carry::kNothing);
  };
  h.findable_modules = [](const std::vector<std::string>& names) {
    return call_host([&] { return findable_modules(names); }, Carry::kNothing);
  };
  return h;
}


}  // namespace tesmor::py_host

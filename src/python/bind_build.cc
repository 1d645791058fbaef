// tesmor_cmd.build: the build command and the pieces it is made of.
#include <toml++/toml.h>

#include "core/output.h"
#include "core/text.h"
#include "python/build_host.h"
#include "python/host.h"
#include "python/modules.h"
#include "release/builder.h"
#include "release/compiler.h"
#include "release/config.h"
#include "release/launcher.h"
#include "release/manifest.h"

namespace tesmor::py_bind {

namespace rel = tesmor::release;

namespace {

// Converts a parsed TOML node into Python objects recursively: tables become dicts with string
// keys, arrays become lists, and scalars map to their Python type.
py::object toml_to_python(const toml::node& n) {
  if (auto t = n.as_table()) {
    py::dict d;
    for (auto&& [k, v] : *t) d[py::str(std::string(k.str()))] = toml_to_python(v);
    return d;
  }
  if (auto a = n.as_array()) {
    py::list l;
    for (const toml::node& v : *a) l.append(toml_to_python(v));
    return l;
  }
  // Each value_exact check matches only the node's own stored type, so an integer stays an int and
  // is never read as a float.
  if (auto s = n.value_exact<std::string>()) return py::str(*s);
  if (auto i = n.value_exact<int64_t>()) return py::int_(*i);
  if (auto f = n.value_exact<double>()) return py::float_(*f);
  if (auto b = n.value_exact<bool>()) return py::bool_(*b);
  // Any other node kind, which none of the checks above matched, falls back to the text that
  // toml_text gives for it.
  return py::str(rel::toml_text(n));
}

// Builds a BuildConfig from a mapping-like Python object. Only keys named in kBuildConfigKeys are
// read, each value is iterated, and every item is turned to a string with str(); None gives an
// empty config.
rel::BuildConfig config_from_python(const py::object& config) {
  rel::BuildConfig out;
  if (config.is_none()) return out;
  for (const char* key : rel::kBuildConfigKeys) {
    // The object's own __contains__ decides presence, so any object with that method and item
    // access works; absent keys are skipped entirely.
    if (!py::bool_(config.attr("__contains__")(key))) continue;
    std::vector<std::string>& list = out[key];
    for (py::handle item : config[py::str(key)]) list.push_back(py::str(item).cast<std::string>());
  }
  return out;
}

// Reads the build table with the GIL released, then converts it under the GIL; a missing table
// gives an empty dict.
py::dict load_config() {
  std::optional<toml::table> table;
  {
    py::gil_scoped_release nogil;
    table = rel::load_build_table();
  }
  if (!table) return py::dict();
  return toml_to_python(*table);
}

}  // namespace

void bind_build(py::module_& m) {
  // This guard releases the GIL around the whole bound call, so it is attached to functions whose
  // bodies touch no Python objects while running.
  auto nogil = py::call_guard<py::gil_scoped_release>();
  m.attr("BLOCK_SIZE") = rel::kBlockSize;
  m.attr("BLOCK_THRESHOLD") = rel::kBlockThreshold;
  m.attr("DEFAULT_INCLUDE_PACKAGES") = py::cast(rel::kDefaultIncludePackages);
  m.attr("DEFAULT_INCLUDE_PACKAGE_DATA") = py::cast(rel::kDefaultIncludePackageData);
  m.attr("DEFAULT_INCLUDE_MODULES") = py::cast(rel::kDefaultIncludeModules);
  m.attr("DEFAULT_NOFOLLOW_IMPORT_TO") = py::cast(rel::kDefaultNofollowImportTo);
  m.attr("DEFAULT_INCLUDE_DATA_FILES") = py::cast(rel::kDefaultIncludeDataFiles);

  m.def("generate_manifest", &rel::generate_manifest, py::arg("app_name"), py::arg("version"),
        py::arg("os_label"), py::arg("arch"), py::arg("folder_name"), nogil);
  m.def("load_gitignore", &rel::load_gitignore, py::arg("dist_dir"), nogil);
  m.def("is_ignored", &rel::is_ignored, py::arg("rel_path"), py::arg("patterns"));

  // load_config has no guard because it converts to Python objects itself and releases the GIL
  // only around the file read.
  m.def("load_config", &load_config);
  m.def("read_launcher_meta", &rel::read_launcher_meta, nogil);
  m.def("get_platform", [] {
    rel::Platform p = rel::get_platform();
    return py::make_tuple(p.os_label, p.arch, p.display, p.icon_arg);
  });
  m.def("build_compiler_args",
        [](const std::string& app_name, const std::string& version, const std::string& os_label,
           const std::string& icon_arg, const py::object& config) {
          return rel::build_compiler_args(app_name, version, os_label, icon_arg,
                                          config_from_python(config));
        },
        py::arg("app_name"), py::arg("version"), py::arg("os_label"), py::arg("icon_arg"),
        py::arg("config"));
  // The interpreter path is fetched through py_host while the GIL is still held; only the compiler
  // run itself releases it, so other Python threads keep going meanwhile.
  m.def("run_compiler",
        [](const std::vector<std::string>& args) {
          std::string python = py_host::python_executable();
          py::gil_scoped_release nogil;
          rel::run_compiler(args, python);
        },
        py::arg("args"));
  m.def("generate_apps_json", &py_host::generate_apps_json);
  m.def("kill_app_process", &rel::kill_app_process, py::arg("app_name"), nogil);
  m.def("rename_dist_folder", &rel::rename_dist_folder, py::arg("app_name"),
        py::arg("folder_name"), nogil);
  // The two flags are copied into BuildOptions, and the build runs with the host from py_host, all
  // under the GIL-releasing guard.
  m.def(
      "build",
      [](bool standin, bool clear_cache) {
        rel::BuildOptions options;
        options.standin = standin;
        options.clear_cache = clear_cache;
        rel::build(py_host::build_host(), options);
      },
      py::arg("standin") = false, py::arg("clear_cache") = false, nogil);
}

}  // namespace tesmor::py_bind

/*
 * Serves the scaffolding core's Host from the interpreter, with each callback wrapping its Python
 * work in call_host. read_ini returns a PyIniFile that keeps a configparser object and forwards
 * section and option calls to it. The Host is built on the first call to scaffold_host, and that
 * same instance is returned afterwards. fs_path turns a str or path-like object into text through
 * os.fspath.
 */
#include "python/scaffold_host.h"

#include <pybind11/stl.h>

#include "python/host.h"

namespace tesmor::py_host {

namespace {

class PyIniFile : public scaffold::IniFile {
 public:
  explicit PyIniFile(py::object parser) : parser_(std::move(parser)) {}
  // Drops the parser reference while holding the GIL, since the core may destroy this wrapper from
  // code that runs inside run_scaffold with the GIL released.
  ~PyIniFile() override {
    py::gil_scoped_acquire gil;
    parser_ = py::object();
  }
  bool has_section(const std::string& section) override {
    return call_host([&] { return parser_.attr("has_section")(section).cast<bool>(); });
  }
  std::optional<std::string> get(const std::string& section, const std::string& option) override {
    return call_host([&]() -> std::optional<std::string> {
      // A missing option or a missing section gives nullopt instead of an exception, because
      // configparser's has_option is false for an absent section.
      if (!parser_.attr("has_option")(section, option).cast<bool>()) return std::nullopt;
      return parser_.attr("get")(section, option).cast<std::string>();
    });
  }
  void add_section(const std::string& section) override {
    call_host([&] { parser_.attr("add_section")(section); });
  }
  void set(const std::string& section, const std::string& option, const std::string& value) override {
    call_host([&] { parser_.attr("set")(section, option, value); });
  }
  std::string dump(bool utf8) override {
    return call_host([&] {
      py::object buf = py::module_::import("io").attr("StringIO")();
      parser_.attr("write")(buf);
      py::object text = buf.attr("getvalue")();
      // When utf8 is false, the bytes follow locale.getpreferredencoding(False), so the same INI
      // text can dump differently from one machine's locale to another.
      py::object encoding = utf8 ? py::str("utf-8")
                                 : py::module_::import("locale").attr("getpreferredencoding")(false);
      return text.attr("encode")(encoding).cast<std::string>();
    });
  }

 private:
  py::object parser_;
};

scaffold::Host make_host() {
  scaffold::Host h;
  h.argv = [] {
    return call_host([] { return py::module_::import("sys").attr("argv").cast<std::vector<std::string>>(); });
  };
  h.framework_dir = &py_host::framework_dir;
  h.set_poetry_meta = [](const std::string& text, const std::string& name, const std::string& version) {
    return call_host([&] {
      py::module_ tk = py::module_::import("tomlkit");
      py::object doc = tk.attr("parse")(text);
      // A text without a tool table gets an empty one, which is stored back into doc at the end.
      // Such a text therefore gains tool.poetry holding just name and version.
      py::object tool = doc.attr("get")("tool", tk.attr("table")());
      py::object poetry = tool.attr("get")("poetry");
      if (poetry.is_none()) {
        poetry = tk.attr("table")();
        tool[py::str("poetry")] = poetry;
      }
      poetry[py::str("name")] = name;
      poetry[py::str("version")] = version;
      doc[py::str("tool")] = tool;
      return tk.attr("dumps")(doc).cast<std::string>();
    });
  };
  h.read_ini = [](const std::string& path) -> std::unique_ptr<scaffold::IniFile> {
    return call_host([&] {
      py::object parser = py::module_::import("configparser").attr("ConfigParser")();
      // configparser.read skips files it cannot open, so a missing path gives an empty parser
      // rather than an error.
      parser.attr("read")(path, py::arg("encoding") = "utf-8");
      return std::make_unique<PyIniFile>(std::move(parser));
    });
  };
  h.installed_distributions = [] {
    return call_host([] {
      std::vector<std::string> names;
      py::object dists = py::module_::import("importlib.metadata").attr("distributions")();
      for (py::handle d : dists) {
        py::object name = d.attr("metadata").attr("get")("Name");
        // Distributions whose metadata has no Name are left out of the list.
        if (!name.is_none()) names.push_back(name.cast<std::string>());
      }
      return names;
    });
  };
  h.package_origin = [](const std::string& name) {
    return call_host([&]() -> std::optional<std::string> {
      py::object spec;
      try {
        spec = py::module_::import("importlib.util").attr("find_spec")(name);
      } catch (py::error_already_set& e) {
        // find_spec raises ImportError when a parent package of a dotted name is missing, and it
        // can raise ValueError. Both count as no origin, and any other error propagates.
        if (e.matches(PyExc_ImportError) || e.matches(PyExc_ValueError)) return std::nullopt;
        throw;
      }
      // Built-in modules and namespace packages have no file location, so they also give nullopt.
      if (spec.is_none() || !spec.attr("has_location").cast<bool>() || spec.attr("origin").is_none())
        return std::nullopt;
      return spec.attr("origin").cast<std::string>();
    });
  };
  h.refresh_discovered_apps = [](const std::string& workspace) {
    call_host([&] {
      // only_program lives exactly as long as the discovered_apps call and is destroyed when the
      // lambda returns.
      ArgvOnlyProgram only_program;
      py::module_::import("tesmor.cmd.file.discovered_apps").attr("main")(workspace);
    });
  };
  h.log_warning = [](const std::string& text) {
    call_host([&] { py::module_::import("logging").attr("getLogger")().attr("warning")(text); });
  };
  h.log_error = [](const std::string& text) {
    call_host([&] { py::module_::import("logging").attr("getLogger")().attr("error")(text); });
  };
  h.capitalize = [](const std::string& s) {
    return call_host([&] { return py::str(s).attr("capitalize")().cast<std::string>(); });
  };
  h.lower = [](const std::string& s) {
    return call_host([&] { return py::str(s).attr("lower")().cast<std::string>(); });
  };
  h.exit = [](int status) { call_host([&] { py::module_::import("sys").attr("exit")(status); }); };
  return h;
}

}  // namespace

scaffold::Host& scaffold_host() {
  // This static local is built on first use, and every scaffolding binding shares it from then on.
  static scaffold::Host host = make_host();
  return host;
}

std::string fs_path(const py::object& value) {
  return py::module_::import("os").attr("fspath")(value).cast<std::string>();
}

}  // namespace tesmor::py_host

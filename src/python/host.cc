/*
 * Joins the core's output and host calls to the interpreter. A single PyStdout sends core text to
 * whatever sys.stdout or sys.stderr is at each write, and install() makes it the output sink and
 * registers the exception translator. The helpers reach sys, os and the framework packages through
 * call_host with Carry::kNothing, so interpreter errors pass through unchanged. ArgvOnlyProgram
 * swaps sys.argv for the program name alone while it lives and restores it afterwards. Each entry
 * point takes the GIL itself.
 */
#include "python/host.h"

#include "core/output.h"

namespace tesmor::py_host {

namespace {

// sys.stdout, looked up on every write (callers and tests replace it).
class PyStdout : public Output {
 public:
  void write(std::string_view text) override {
    py::gil_scoped_acquire gil;
    py::object out = py::module_::import("sys").attr("stdout");
    // When sys.stdout is None, the text is dropped.
    if (out.is_none()) return;
    py::object s = decode(text);
    try {
      out.attr("write")(s);
      out.attr("flush")();
    } catch (py::error_already_set& e) {
      if (!e.matches(PyExc_BrokenPipeError)) throw;
      // The reader went away (tesmor-cmd init | head): the work goes on, its
      // output goes nowhere, and the interpreter's last flush finds nothing
      // to complain about.
      discard(out);
    }
  }

  // Unlike write, a broken pipe here is not absorbed and propagates.
  void write_error(std::string_view text) override {
    py::gil_scoped_acquire gil;
    py::object err = py::module_::import("sys").attr("stderr");
    if (err.is_none()) return;
    err.attr("write")(decode(text));
    err.attr("flush")();
  }

  bool is_terminal() const override {
    py::gil_scoped_acquire gil;
    try {
      py::object out = py::module_::import("sys").attr("stdout");
      // A stream without isatty counts as no terminal, and any Python error also gives false.
      return !out.is_none() && py::hasattr(out, "isatty") && out.attr("isatty")().cast<bool>();
    } catch (py::error_already_set&) {
      return false;
    }
  }

 private:
  static py::object decode(std::string_view text) {
    // The decode call returns a new reference, hence the steal; "replace" turns invalid UTF-8 into
    // U+FFFD instead of raising, and a null result means a Python error is set.
    py::object s = py::reinterpret_steal<py::object>(
        PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "replace"));
    if (!s) throw py::error_already_set();
    return s;
  }

  static void discard(const py::object& out) {
    try {
      py::module_ os = py::module_::import("os");
      int null_fd = os.attr("open")(os.attr("devnull"), os.attr("O_WRONLY")).cast<int>();
      // Points the stream's own descriptor at the null device, so later writes and the
      // interpreter's final flush succeed silently; the temporary descriptor is then closed.
      os.attr("dup2")(null_fd, out.attr("fileno")());
      os.attr("close")(null_fd);
    } catch (py::error_already_set&) {
      // Not a real file (a test's capture): writes simply fail again.
    }
  }
};

PyStdout py_stdout;

}  // namespace

void install(py::module_&) {
  set_output(&py_stdout);
  register_translator();
}

std::string python_executable() {
  return call_host([] { return py::module_::import("sys").attr("executable").cast<std::string>(); },
                   Carry::kNothing);
}

std::string community_key() {
  return call_host([] {
    py::object info = py::module_::import("tesmor_token").attr("encrypt_info")();
    // The item is passed through str(), so a non-string first item still becomes text.
    return py::str(info[py::int_(0)]).cast<std::string>();
  }, Carry::kNothing);
}

std::string framework_dir() {
  return call_host([] {
    py::object file = py::module_::import("tesmor").attr("__file__");
    py::module_ path = py::module_::import("os.path");
    // realpath runs before dirname, so a symlinked install gives the real package folder.
    return path.attr("dirname")(path.attr("realpath")(file)).cast<std::string>();
  }, Carry::kNothing);
}

void set_environ(const std::string& name, const std::string& value) {
  call_host([&] { py::module_::import("os").attr("environ")[py::str(name)] = py::str(value); },
            Carry::kNothing);
}

ArgvOnlyProgram::ArgvOnlyProgram() {
  py::gil_scoped_acquire gil;
  py::module_ sys = py::module_::import("sys");
  // The original list object is kept and put back as-is by the destructor, including any changes
  // made to it meanwhile.
  saved_ = sys.attr("argv");
  py::list only;
  // An empty argv stays empty rather than failing on index 0.
  if (py::len(saved_) > 0) only.append(saved_[py::int_(0)]);
  sys.attr("argv") = only;
}

ArgvOnlyProgram::~ArgvOnlyProgram() {
  py::gil_scoped_acquire gil;
  py::module_::import("sys").attr("argv") = saved_;
}

}  // namespace tesmor::py_host

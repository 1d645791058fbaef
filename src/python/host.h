// What the binding layer shares: the stdout sink, exception translation and
// small helpers for calling into the host interpreter.
#pragma once
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <string>

namespace tesmor::py_host {

namespace py = pybind11;

// Routes the core's printed lines to sys.stdout and registers the exception
// translators (core Error -> RuntimeError, OsError -> OSError).
void install(py::module_& m);

// The host interpreter's sys.executable.
std::string python_executable();

// The access key: the first item of tesmor_token.encrypt_info().
std::string community_key();

// The folder of the installed framework package tesmor (links resolved).
std::string framework_dir();

// Sets a variable through os.environ, so Python code and child processes both
// see it.
void set_environ(const std::string& name, const std::string& value);

// Replaces sys.argv with [sys.argv[0]] while alive, restoring it afterwards.
class ArgvOnlyProgram {
 public:
  ArgvOnlyProgram();
  ~ArgvOnlyProgram();

 private:
  py::object saved_;
};

}  // namespace tesmor::py_host

// What the binding layer shares: the stdout sink, the one exception
// translator, the one way the core's hosts call into the interpreter, and
// small helpers for calling into the host interpreter.
#pragma once
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <string>

#include "core/error.h"

namespace tesmor::py_host {

namespace py = pybind11;

// Routes the core's printed lines to sys.stdout and registers the exception
// translator (errors.cc).
void install(py::module_& m);

// The one translator of library errors into Python exceptions: the
// interpreter's own error carried by a HostError is raised again as it was;
// HTTP errors become the classes a urllib-based client raises; an unusable
// manifest a ValueError; OsError an OSError; any other Error a RuntimeError.
void register_translator();

// The text of a Python exception as str() gives it.
std::string error_text(const py::error_already_set& e);

// What of the interpreter's errors a host call carries across the core.
enum class Carry {
  kNothing,   // every error passes as it is: the core does not handle it, and
              // it ends the command with the interpreter's own exception
  kOrdinary,  // errors (Exception) travel as HostError; interrupts and exit
              // requests pass as they are, since they are not a failure of
              // the command
  kAll,       // everything travels as HostError, interrupts included, for core
              // code that turns every failure into "carry on" (the update check)
};

// Runs fn holding the GIL. An exception the interpreter raises and carry
// covers becomes a HostError that keeps it, so it crosses the core untouched
// and is raised again as it was when it reaches the binding's edge.
template <class F>
auto call_host(F&& fn, Carry carry = Carry::kOrdinary) -> decltype(fn()) {
  py::gil_scoped_acquire gil;
  if (carry == Carry::kNothing) return fn();
  try {
    return fn();
  } catch (py::error_already_set& e) {
    if (carry == Carry::kOrdinary && !e.matches(PyExc_Exception)) throw;
    bool os_error = e.matches(PyExc_OSError);
    throw HostError(error_text(e), std::current_exception(), os_error);
  }
}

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

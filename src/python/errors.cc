// The one translator of library errors into Python exceptions.
#include "core/http.h"
#include "python/host.h"
#include "update/transport.h"

namespace tesmor::py_host {

namespace {

py::object module_attr(const char* module, const char* name) {
  return py::module_::import(module).attr(name);
}

void raise(const py::object& err) {
  PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(err.ptr())), err.ptr());
}

// HTTP failures as the classes a urllib-based client raises, so callers can
// tell them apart:
//   HTTP status outside 2xx      -> urllib.error.HTTPError (.code, .reason)
//   request not carried out      -> urllib.error.URLError (.reason)
//   read time-out                -> TimeoutError
//   other network OS errors      -> ConnectionResetError, BrokenPipeError,
//                                   http.client.RemoteDisconnected, OSError
//   anything else                -> ValueError / http.client.HTTPException
py::object http_exception(const http::HttpError& e) {
  switch (e.kind()) {
    case http::ErrorKind::kStatus:
      return module_attr("urllib.error", "HTTPError")("", e.status(), e.reason(), py::none(), py::none());
    case http::ErrorKind::kUrl: return module_attr("urllib.error", "URLError")(e.reason());
    case http::ErrorKind::kTimeout: return module_attr("builtins", "TimeoutError")(e.what());
    case http::ErrorKind::kOs:
      if (e.name() == "RemoteDisconnected") return module_attr("http.client", "RemoteDisconnected")(e.what());
      if (e.name() == "ConnectionResetError" || e.name() == "BrokenPipeError")
        return module_attr("builtins", e.name().c_str())(e.what());
      return module_attr("builtins", "OSError")(e.what());
    case http::ErrorKind::kOther:
      if (e.name() == "ValueError") return module_attr("builtins", "ValueError")(e.what());
      return module_attr("http.client", "HTTPException")(e.what());
  }
  return module_attr("builtins", "OSError")(e.what());
}

py::object os_exception(const OsError& e) {
  py::object os_error = py::reinterpret_borrow<py::object>(PyExc_OSError);
  if (!e.path2().empty()) return os_error(e.code(), e.strerror_text(), e.path(), 0, e.path2());
  if (!e.path().empty()) return os_error(e.code(), e.strerror_text(), e.path());
  return os_error(e.code(), e.strerror_text());
}

}  // namespace

std::string error_text(const py::error_already_set& e) {
  try {
    return py::str(e.value()).cast<std::string>();
  } catch (py::error_already_set&) {
    return e.what();
  }
}

void register_translator() {
  py::register_exception_translator([](std::exception_ptr p) {
    try {
      if (p) std::rethrow_exception(p);
    } catch (const HostError& e) {
      // The interpreter's own error, raised again as it was.
      if (e.original()) std::rethrow_exception(e.original());
      PyErr_SetString(PyExc_RuntimeError, e.what());
    } catch (const http::HttpError& e) {
      raise(http_exception(e));
    } catch (const update::ManifestError& e) {
      py::object err = module_attr("builtins", "ValueError")(e.what());
      if (!e.cause().empty()) err.attr("__cause__") = module_attr("builtins", "ValueError")(e.cause());
      raise(err);
    } catch (const OsError& e) {
      raise(os_exception(e));
    } catch (const Error& e) {
      PyErr_SetString(PyExc_RuntimeError, e.what());
    }
  });
}

}  // namespace tesmor::py_host

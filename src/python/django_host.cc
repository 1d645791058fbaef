/*
 * Implements the administration commands' Django interface on the embedded interpreter by
 * importing Django modules at each call and driving them through pybind11. setup() runs
 * django.setup(), which the model and database methods rely on, since they resolve the user model
 * through Django's app registry. migrate() and get_superuser() turn an ordinary Python exception
 * into a return value and let interrupts and exit requests pass. The remaining methods let every
 * Python exception propagate to the caller.
 */
#include "python/django_host.h"

#include "python/host.h"

namespace tesmor::py_host {

namespace {

using namespace pybind11::literals;

// The default manager of whichever user model the project configures, looked up fresh on every
// call.
py::object user_manager() {
  return py::module_::import("django.contrib.auth").attr("get_user_model")().attr("objects");
}

// Only ordinary errors (Exception) are the commands' to handle; interrupts and
// exits go on to the caller.
bool is_ordinary(py::error_already_set& e) { return e.matches(PyExc_Exception); }

}  // namespace

std::optional<std::string> HostDjango::getenv(const std::string& name) {
  // os.environ.get returns None only for an unset variable, so a variable set to an empty value
  // yields an empty string rather than nullopt.
  py::object value = py::module_::import("os").attr("environ").attr("get")(name);
  if (value.is_none()) return std::nullopt;
  return value.cast<std::string>();
}

void HostDjango::setenv(const std::string& name, const std::string& value) { set_environ(name, value); }

void HostDjango::setup() {
  // The apps' ready() of the framework's project template registers its
  // scheduled job in the database; Django warns about any query at that
  // point, which a command run can do nothing about.
  py::module_ warnings = py::module_::import("warnings");
  py::object quiet = warnings.attr("catch_warnings")();
  quiet.attr("__enter__")();
  // Only RuntimeWarnings whose message begins with this text are silenced; other warnings still
  // show.
  warnings.attr("filterwarnings")("ignore", "message"_a = "Accessing the database during app initialization",
                                  "category"_a = py::reinterpret_borrow<py::object>(PyExc_RuntimeWarning));
  // __exit__ runs on both the success and failure paths, so the filter never outlives setup; a
  // failure is rethrown unchanged after the filters are restored.
  try {
    py::module_::import("django").attr("setup")();
  } catch (...) {
    quiet.attr("__exit__")(py::none(), py::none(), py::none());
    throw;
  }
  quiet.attr("__exit__")(py::none(), py::none(), py::none());
}

bool HostDjango::has_user_table() {
  py::object model = py::module_::import("django.contrib.auth").attr("get_user_model")();
  py::object connection = py::module_::import("django.db").attr("connection");
  py::object tables = connection.attr("introspection").attr("table_names")();
  // Checks whether the user model's table is among the tables that exist now; this is false before
  // the first migration has run.
  return tables.attr("__contains__")(model.attr("_meta").attr("db_table")).cast<bool>();
}

std::optional<std::string> HostDjango::migrate() {
  try {
    py::module_::import("django.core.management").attr("call_command")("migrate");
    return std::nullopt;
  } catch (py::error_already_set& e) {
    if (!is_ordinary(e)) throw;
    // nullopt means success; otherwise the str() of the exception is the error text.
    return py::str(e.value()).cast<std::string>();
  }
}

bool HostDjango::get_superuser(const std::string& username) {
  try {
    // get raises for no match and for several matches; both are Exceptions and give false, as does
    // a user with this name who is not a superuser.
    user_manager().attr("get")("username"_a = username, "is_superuser"_a = true);
    return true;
  } catch (py::error_already_set& e) {
    if (!is_ordinary(e)) throw;
    return false;
  }
}

bool HostDjango::update_or_create_superuser(const std::string& username, const std::string& email,
                                            const std::string& password) {
  // Email and username are both lookup fields, so only a user matching both is updated; otherwise
  // a new one is created. result is (user, created).
  py::tuple result = user_manager().attr("update_or_create")("email"_a = email, "username"_a = username);
  py::object user = result[0];
  user.attr("set_password")(password);
  user.attr("is_active") = true;
  user.attr("is_superuser") = true;
  user.attr("is_staff") = true;
  user.attr("save")();
  return result[1].cast<bool>();
}

bool HostDjango::reset_superuser_password(const std::string& username, const std::string& password) {
  // If several superusers share the name, first() picks one and only that user's password changes.
  py::object admins = user_manager().attr("filter")("username"_a = username, "is_superuser"_a = true);
  if (!admins.attr("exists")().cast<bool>()) return false;
  py::object user = admins.attr("first")();
  user.attr("set_password")(password);
  user.attr("save")();
  return true;
}

}  // namespace tesmor::py_host

// Django on the host interpreter, for the administration commands.
#pragma once
#include <pybind11/pybind11.h>

#include "admin/admin.h"

namespace tesmor::py_host {

class HostDjango : public admin::Django {
 public:
  std::optional<std::string> getenv(const std::string& name) override;
  void setenv(const std::string& name, const std::string& value) override;
  void setup() override;
  bool has_user_table() override;
  std::optional<std::string> migrate() override;
  bool get_superuser(const std::string& username) override;
  bool update_or_create_superuser(const std::string& username, const std::string& email,
                                  const std::string& password) override;
  bool reset_superuser_password(const std::string& username, const std::string& password) override;
};

// Defines the administration command name: fn on the interpreter's Django
// (returning None; only the command line uses fn's result).
inline void def_admin_command(pybind11::module_& m, const char* name, bool (*fn)(admin::Django&),
                              const char* doc) {
  m.def(name, [fn] {
    HostDjango django;
    fn(django);
  }, doc);
}

}  // namespace tesmor::py_host

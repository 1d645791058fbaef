// Django on the host interpreter, for the administration commands.
#pragma once
#include "admin/admin.h"

namespace tesmor::py_host {

class HostDjango : public admin::Django {
 public:
  std::optional<std::string> getenv(const std::string& name) override;
  void setenv(const std::string& name, const std::string& value) override;
  void setup() override;
  std::optional<std::string> migrate() override;
  bool get_superuser(const std::string& username) override;
  bool update_or_create_superuser(const std::string& username, const std::string& email,
                                  const std::string& password) override;
  bool reset_superuser_password(const std::string& username, const std::string& password) override;
};

}  // namespace tesmor::py_host

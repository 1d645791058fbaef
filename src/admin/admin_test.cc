/*
 * Checks the administration commands with FakeDjango, which answers from plain fields and records
 * its calls, and Capture, which collects everything printed. Each test builds both fresh, so no
 * environment, flag or captured text carries over between tests. A Capture must outlive the
 * commands it observes, because its destructor puts the previous output back.
 */
#include "admin/admin.h"

#include <gtest/gtest.h>

#include <map>
#include <vector>

#include "core/output.h"

namespace tesmor::admin {
namespace {

class Capture : public Output {
 public:
  // Installs itself as the output on construction and keeps whatever was there before, so nested
  // captures restore in reverse order.
  Capture() : previous_(set_output(this)) {}
  ~Capture() override { set_output(previous_); }
  void write(std::string_view text) override { text_ += text; }
  std::string text_;

 private:
  Output* previous_;
};

// Records what the commands ask of Django; the environment at setup time is
// what Django would see.
class FakeDjango : public Django {
 public:
  std::map<std::string, std::string> env;
  std::map<std::string, std::string> env_at_setup;
  std::optional<std::string> migrate_error;
  bool has_superuser = false;
  bool user_exists = false;
  std::vector<std::string> calls;

  std::optional<std::string> getenv(const std::string& name) override {
    auto it = env.find(name);
    if (it == env.end()) return std::nullopt;
    return it->second;
  }
  void setenv(const std::string& name, const std::string& value) override { env[name] = value; }
  // A snapshot taken at setup, so a test checks what had been defaulted before Django started
  // rather than what was set afterwards.
  void setup() override { env_at_setup = env; }
  std::optional<std::string> migrate() override { return migrate_error; }
  bool get_superuser(const std::string&) override { return has_superuser; }
  bool update_or_create_superuser(const std::string& u, const std::string& e,
                                  const std::string& p) override {
    calls.push_back("update_or_create " + u + " " + e + " " + p);
    // The first call on a fake with no user reports created, and later ones report a reset. Both
    // flags then stay true, so a following get_superuser or reset_superuser_password succeeds.
    bool created = !user_exists;
    user_exists = has_superuser = true;
    return created;
  }
  bool reset_superuser_password(const std::string& u, const std::string& p) override {
    calls.push_back("reset " + u + " " + p);
    return has_superuser;
  }
};

TEST(Admin, EnvironmentIsDefaultedBeforeSetupAndExistingValuesWin) {
  Capture out;
  FakeDjango fresh;
  migrate(fresh);
  EXPECT_EQ(fresh.env_at_setup["DJANGO_SETTINGS_MODULE"], "tesmor.server.server.settings");
  EXPECT_EQ(fresh.env_at_setup["RUN_MAIN"], "true");

  FakeDjango preset;
  // RUN_MAIN set to an empty string must survive, because default_environ only tests whether the
  // variable is present.
  preset.env = {{"DJANGO_SETTINGS_MODULE", "other.settings"}, {"RUN_MAIN", ""}};
  migrate(preset);
  EXPECT_EQ(preset.env_at_setup["DJANGO_SETTINGS_MODULE"], "other.settings");
  EXPECT_EQ(preset.env_at_setup["RUN_MAIN"], "");

  // Only migrate defaults RUN_MAIN.
  FakeDjango admin;
  init_admin(admin);
  EXPECT_EQ(admin.env_at_setup["DJANGO_SETTINGS_MODULE"], "tesmor.server.server.settings");
  EXPECT_EQ(admin.env_at_setup.count("RUN_MAIN"), 0u);
  // has_user_table is not overridden, so the base class answers true and init_admin must print no
  // failure.
  EXPECT_EQ(out.text_.find("Error"), std::string::npos);
}

TEST(Admin, MigrationErrorIsPrinted) {
  Capture out;
  FakeDjango django;
  django.migrate_error = "no such table: x";
  migrate(django);
  EXPECT_EQ(out.text_, "Error during migration: no such table: x\n");
}

TEST(Admin, AccountComesFromSettingsWithDefaults) {
  struct Case {
    std::map<std::string, std::string> env;
    std::string email, password;
  } cases[] = {
      {{}, "admin@vantorelle.com", "qlovz"},
      {{{"TESMOR_ADMIN_INITIAL_PASSWORD", ""}, {"TESMOR_ADMIN_EMAIL", ""}}, "admin@vantorelle.com", "qlovz"},
      {{{"TESMOR_ADMIN_INITIAL_PASSWORD", "s3cret"}, {"TESMOR_ADMIN_EMAIL", "root@example.org"}},
       "root@example.org", "s3cret"},
  };
  for (const Case& c : cases) {
    Capture out;
    FakeDjango django;
    django.env = c.env;
    // init_admin creates the account and sets has_superuser, so the init_password that follows
    // finds the superuser; exactly these two calls are expected.
    init_admin(django);
    init_password(django);
    ASSERT_EQ(django.calls.size(), 2u);
    EXPECT_EQ(django.calls[0], "update_or_create admin " + c.email + " " + c.password);
    EXPECT_EQ(django.calls[1], "reset admin " + c.password);
    EXPECT_EQ(out.text_, "Created admin account: admin(" + c.email + "), initial password: " + c.password +
                             ", just use it temporarily and change the password for safety\n"
                             "Reset admin account: admin, initial password: " + c.password +
                             ", just use it temporarily and change the password for safety\n");
  }
}

TEST(Admin, ExistingUserWithoutRightsIsReset) {
  Capture out;
  FakeDjango django;
  django.user_exists = true;
  init_admin(django);
  // rfind from position 0 is a starts-with test. A user that exists without superuser rights makes
  // update_or_create report not-created, so the message says Reset.
  EXPECT_EQ(out.text_.rfind("Reset admin account: admin(admin@vantorelle.com)", 0), 0u);
  out.text_.clear();
  init_admin(django);
  EXPECT_EQ(out.text_, "Admin user already exists: log in as admin.\n");
}

}  // namespace
}  // namespace tesmor::admin

// The framework's Django administration commands: apply the migrations, make
// sure the administrator account exists, put its password back to the initial
// one. The texts, defaults and decisions live here; every Django call goes
// through the Django interface, which the binding layer implements on the host
// interpreter.
#pragma once
#include <optional>
#include <string>

namespace tesmor::admin {

inline constexpr const char* kSettingsVariable = "DJANGO_SETTINGS_MODULE";
inline constexpr const char* kDefaultSettingsModule = "tesmor.server.server.settings";
inline constexpr const char* kAdminUsername = "admin";

// The initial password and the administrator's e-mail address are settings:
// these environment variables override the defaults below.
inline constexpr const char* kPasswordVariable = "TESMOR_ADMIN_INITIAL_PASSWORD";
inline constexpr const char* kEmailVariable = "TESMOR_ADMIN_EMAIL";
inline constexpr const char* kDefaultInitialPassword = "qlovz";
inline constexpr const char* kDefaultAdminEmail = "admin@vantorelle.com";

// What the commands need from the host: its environment and Django.
class Django {
 public:
  virtual ~Django() = default;
  // The host process's environment (os.environ), seen by Django and children.
  virtual std::optional<std::string> getenv(const std::string& name) = 0;
  virtual void setenv(const std::string& name, const std::string& value) = 0;
  // django.setup(); its errors propagate.
  virtual void setup() = 0;
  // call_command("migrate"): the error text when the migration raised an
  // error, nothing on success.
  virtual std::optional<std::string> migrate() = 0;
  // True when the database has the user model's table (migrate has run).
  virtual bool has_user_table() { return true; }
  // True when exactly one user with this user name and is_superuser true can be
  // fetched; false when the lookup fails for any reason.
  virtual bool get_superuser(const std::string& username) = 0;
  // update_or_create(email=..., username=...), then set the password, make the
  // user active, staff and superuser, and save. Returns whether the user was
  // created; errors propagate.
  virtual bool update_or_create_superuser(const std::string& username, const std::string& email,
                                          const std::string& password) = 0;
  // Sets the password of the first user with this user name and is_superuser
  // true and saves it. Returns false when there is none; errors propagate.
  virtual bool reset_superuser_password(const std::string& username,
                                        const std::string& password) = 0;
};

// The administrator account these commands create or reset.
struct AdminAccount {
  std::string username;
  std::string email;
  std::string password;
};

// The account from the settings: a variable that is unset or empty keeps its
// default.
AdminAccount admin_account(Django& django);

// Sets name to value unless the environment already has it (an existing value
// wins, even an empty one).
void default_environ(Django& django, const std::string& name, const std::string& value);

// Each returns true on success and false when it ended with a message (the
// migration failed, no user table yet, no administrator to reset).
bool migrate(Django& django);
bool init_admin(Django& django);
bool init_password(Django& django);

}  // namespace tesmor::admin

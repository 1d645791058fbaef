/*
 * Runs the administration commands through the Django interface. Each command first defaults the
 * settings-module variable and calls setup, so the variable is in place when Django starts. The
 * two account commands then check for the user table and build the account from the environment.
 * Results are reported through print_line or print_failure.
 */
#include "admin/admin.h"

#include "core/output.h"

namespace tesmor::admin {

namespace {

std::string setting(Django& django, const char* name, const char* fallback) {
  std::optional<std::string> value = django.getenv(name);
  return value && !value->empty() ? *value : fallback;
}

// A value already in the environment is kept; only a missing variable gets the default before
// Django starts.
void prepare(Django& django) {
  default_environ(django, kSettingsVariable, kDefaultSettingsModule);
  django.setup();
}

// The account commands need the migrated user table; without it they say so
// instead of failing inside the database.
bool user_table_ready(Django& django) {
  if (django.has_user_table()) return true;
  print_failure("The database has no user table yet: run 'tesmor-cmd migrate' in the workspace first.");
  return false;
}

}  // namespace

AdminAccount admin_account(Django& django) {
  return {kAdminUsername, setting(django, kEmailVariable, kDefaultAdminEmail),
          setting(django, kPasswordVariable, kDefaultInitialPassword)};
}

void default_environ(Django& django, const std::string& name, const std::string& value) {
  if (!django.getenv(name)) django.setenv(name, value);
}

bool migrate(Django& django) {
  // Defaulted before prepare so that the variable is already set when setup runs; the account
  // commands never set it.
  default_environ(django, "RUN_MAIN", "true");
  prepare(django);
  if (std::optional<std::string> error = django.migrate()) {
    print_failure("Error during migration: " + *error);
    return false;
  }
  return true;
}

bool init_admin(Django& django) {
  prepare(django);
  if (!user_table_ready(django)) return false;
  AdminAccount account = admin_account(django);
  // An existing superuser is left as it is, password included. Only when none is found is the
  // account created, or a plain user of that name is promoted and given the initial password.
  if (django.get_superuser(account.username)) {
    print_line("Admin user already exists: log in as " + account.username + ".");
    return true;
  }
  bool created = django.update_or_create_superuser(account.username, account.email, account.password);
  print_line(std::string(created ? "Created" : "Reset") + " admin account: " + account.username + "(" +
             account.email + "), initial password: " + account.password +
             ", just use it temporarily and change the password for safety");
  return true;
}

bool init_password(Django& django) {
  prepare(django);
  if (!user_table_ready(django)) return false;
  AdminAccount account = admin_account(django);
  // Fails when there is no superuser with this name, so this command never creates one.
  if (!django.reset_superuser_password(account.username, account.password)) {
    print_failure("Please init one admin first");
    return false;
  }
  print_line("Reset admin account: " + account.username + ", initial password: " + account.password +
             ", just use it temporarily and change the password for safety");
  return true;
}

}  // namespace tesmor::admin

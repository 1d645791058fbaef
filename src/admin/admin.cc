#include "admin/admin.h"

#include "core/output.h"

namespace tesmor::admin {

namespace {

std::string setting(Django& django, const char* name, const char* fallback) {
  std::optional<std::string> value = django.getenv(name);
  return value && !value->empty() ? *value : fallback;
}

void prepare(Django& django) {
  default_environ(django, kSettingsVariable, kDefaultSettingsModule);
  django.setup();
}

}  // namespace

AdminAccount admin_account(Django& django) {
  return {kAdminUsername, setting(django, kEmailVariable, kDefaultAdminEmail),
          setting(django, kPasswordVariable, kDefaultInitialPassword)};
}

void default_environ(Django& django, const std::string& name, const std::string& value) {
  if (!django.getenv(name)) django.setenv(name, value);
}

void migrate(Django& django) {
  default_environ(django, "RUN_MAIN", "true");
  prepare(django);
  if (std::optional<std::string> error = django.migrate())
    print_line("Error during migration: " + *error);
}

void init_admin(Django& django) {
  prepare(django);
  AdminAccount account = admin_account(django);
  if (django.get_superuser(account.username)) {
    print_line("Admin user already exists, you can use admin to login:");
    return;
  }
  bool created = django.update_or_create_superuser(account.username, account.email, account.password);
  print_line(std::string(created ? "Created" : "Reset") + " admin account: " + account.username + "(" +
             account.email + "), initial password: " + account.password +
             ", just use it temporarily and change the password for safety");
}

void init_password(Django& django) {
  prepare(django);
  AdminAccount account = admin_account(django);
  if (!django.reset_superuser_password(account.username, account.password)) {
    print_line("Please init one admin first");
    return;
  }
  print_line("Reset admin account: " + account.username + ", initial password: " + account.password +
             ", just use it temporarily and change the password for safety");
}

}  // namespace tesmor::admin

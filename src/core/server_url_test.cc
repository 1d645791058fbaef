#include "core/server_url.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "core/error.h"

namespace tesmor {
namespace {

TEST(ServerUrl, OneRuleFlagThenEnvironmentThenSettingThenFallback) {
  struct Case {
    const char* flag;
    const char* env;  // nullptr: unset
    std::optional<std::string> setting;
    const char* url;
    const char* source;
  } cases[] = {
      {"https://flag.example", "https://env.example/", "https://toml.example/", "https://flag.example/", "--server"},
      {"", "https://env.example", "https://toml.example/", "https://env.example/", "TESMOR_SERVER_URL"},
      {"", "", "https://toml.example/", "https://toml.example/", "builder.toml"},  // empty counts as unset
      {"", nullptr, std::nullopt, "http://127.0.0.1:8000/", "the library's base URL"},
  };
  for (const Case& c : cases) {
    if (c.env) ::setenv("TESMOR_SERVER_URL", c.env, 1);
    else ::unsetenv("TESMOR_SERVER_URL");
    ServerAddress a = choose_server_url(c.flag, c.setting, "http://127.0.0.1:8000/");
    EXPECT_EQ(a.url, c.url);
    EXPECT_EQ(a.source, c.source);
  }
  // A value given on purpose that is no http(s) URL is an error, not passed
  // over for the next source.
  ::setenv("TESMOR_SERVER_URL", "updates.example.com", 1);
  EXPECT_THROW(choose_server_url("", "https://toml.example/", "http://127.0.0.1:8000/"), Error);
  ::unsetenv("TESMOR_SERVER_URL");
  EXPECT_THROW(choose_server_url("ftp://x/", std::nullopt, "http://127.0.0.1:8000/"), Error);
}

}  // namespace
}  // namespace tesmor

/*
 * Reads the optional [build] table of builder.toml and turns its entries into typed settings.
 * load_build_table runs first, and every other reader takes the table it returns. Each reader uses
 * a default when its key is absent and throws Error naming the key when the value has the wrong
 * kind.
 */
#include "release/config.h"

#include <sstream>

#include "core/error.h"
#include "core/fs.h"
#include "core/server_url.h"
#include "release/package_cache.h"

namespace tesmor::release {

std::optional<toml::table> load_build_table() {
  std::string path = path_join(current_dir(), "builder.toml");
  // A missing file gives nullopt, which callers can tell apart from a file with no [build] table.
  if (!path_lexists(path)) return std::nullopt;
  std::string text = read_text_file(path);
  toml::table doc;
  try {
    doc = toml::parse(text, path);
  } catch (const toml::parse_error& e) {
    std::ostringstream msg;
    // The parser's description is followed by the 1-based line and column where the bad text
    // begins.
    msg << e.description() << " (at line " << e.source().begin.line << ", column "
        << e.source().begin.column << ")";
    throw Error(msg.str());
  }
  if (const toml::table* build = doc["build"].as_table()) return *build;
  // A file without [build] yields an empty table, so every setting falls back to its default.
  return toml::table{};
}

std::string toml_text(const toml::node& n) {
  // Strings come back without quotes.
  if (auto s = n.value_exact<std::string>()) return *s;
  std::ostringstream text;
  // Any other value is written by the TOML library's own formatting for its concrete type; for
  // example the integer 5 gives "5".
  n.visit([&](auto&& v) { text << v; });
  return text.str();
}

BuildConfig to_build_config(const toml::table& build) {
  BuildConfig config;
  for (const char* key : kBuildConfigKeys) {
    const toml::array* arr = build[key].as_array();
    // When the key is absent or not an array, it stays out of config, so merged() then uses the
    // defaults alone.
    if (!arr) continue;
    std::vector<std::string>& out = config[key];
    // Elements that are not strings are kept as their TOML text, so 3 becomes "3".
    for (const toml::node& n : *arr) out.push_back(toml_text(n));
  }
  return config;
}

std::optional<std::string> server_url_setting(const toml::table& build) {
  const toml::node* node = build.get("server_url");
  if (!node) return std::nullopt;
  std::optional<std::string> url;
  // A value that is not a string, or one normalized_server_url rejects, leaves url empty and leads
  // to the throw.
  if (auto text = node->value_exact<std::string>()) url = normalized_server_url(*text);
  if (!url)
    throw Error("builder.toml: [build] server_url must be an http:// or https:// base URL such as "
                "'https://updates.example.com/', not " + toml_text(*node));
  return url;
}

PackageCacheSetting package_cache_setting(const toml::table& build) {
  PackageCacheSetting setting;
  // The default limit applies even when package_cache is absent or false.
  setting.limit_mb = kDefaultPackageCacheLimitMb;
  if (const toml::node* node = build.get("package_cache")) {
    std::optional<bool> on = node->value_exact<bool>();
    if (!on) throw Error("builder.toml: [build] package_cache must be true or false, not " + toml_text(*node));
    setting.enabled = *on;
  }
  if (const toml::node* node = build.get("package_cache_limit_mb")) {
    std::optional<int64_t> mb = node->value_exact<int64_t>();
    // value_exact refuses floats such as 1.5, and zero or negative counts are refused here.
    if (!mb || *mb <= 0)
      throw Error("builder.toml: [build] package_cache_limit_mb must be a positive whole number of "
                  "megabytes, not " + toml_text(*node));
    setting.limit_mb = static_cast<uint64_t>(*mb);
  }
  return setting;
}

bool static_libpython_setting(const toml::table& build) {
  const toml::node* node = build.get("static_libpython");
  // When the key is absent, the interpreter stays linked in.
  if (!node) return true;
  std::optional<bool> on = node->value_exact<bool>();
  if (!on) throw Error("builder.toml: [build] static_libpython must be true or false, not " + toml_text(*node));
  return *on;
}

std::optional<std::string> publish_to_setting(const toml::table& build) {
  const toml::node* node = build.get("publish_to");
  if (!node) return std::nullopt;
  std::optional<std::string> text = node->value_exact<std::string>();
  if (!text || text->rfind("s3://", 0) != 0)
    throw Error("builder.toml: [build] publish_to must be an object store location such as "
                "'s3://releases/shop', not " + toml_text(*node));
  return text;
}

}  // namespace tesmor::release

#include "release/config.h"

#include <sstream>

#include "core/error.h"
#include "core/fs.h"
#include "core/server_url.h"

namespace tesmor::release {

std::optional<toml::table> load_build_table() {
  std::string path = path_join(current_dir(), "builder.toml");
  if (!path_lexists(path)) return std::nullopt;
  std::string text = read_text_file(path);
  toml::table doc;
  try {
    doc = toml::parse(text, path);
  } catch (const toml::parse_error& e) {
    std::ostringstream msg;
    msg << e.description() << " (at line " << e.source().begin.line << ", column "
        << e.source().begin.column << ")";
    throw Error(msg.str());
  }
  if (const toml::table* build = doc["build"].as_table()) return *build;
  return toml::table{};
}

std::string toml_text(const toml::node& n) {
  if (auto s = n.value_exact<std::string>()) return *s;
  std::ostringstream text;
  n.visit([&](auto&& v) { text << v; });
  return text.str();
}

BuildConfig to_build_config(const toml::table& build) {
  BuildConfig config;
  for (const char* key : kBuildConfigKeys) {
    const toml::array* arr = build[key].as_array();
    if (!arr) continue;
    std::vector<std::string>& out = config[key];
    for (const toml::node& n : *arr) out.push_back(toml_text(n));
  }
  return config;
}

std::optional<std::string> server_url_setting(const toml::table& build) {
  const toml::node* node = build.get("server_url");
  if (!node) return std::nullopt;
  std::optional<std::string> url;
  if (auto text = node->value_exact<std::string>()) url = normalized_server_url(*text);
  if (!url)
    throw Error("builder.toml: [build] server_url must be an http:// or https:// base URL such as "
                "'https://updates.example.com/', not " + toml_text(*node));
  return url;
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

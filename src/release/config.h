// The workspace's optional builder.toml.
#pragma once
#include <toml++/toml.h>

#include <cstdint>
#include <optional>

#include "release/compiler.h"

namespace tesmor::release {

// The "build" table of ./builder.toml; nullopt when the file does not exist,
// an empty table when it has no build table. A syntax error throws Error.
std::optional<toml::table> load_build_table();

// A TOML value written as text (strings as they are).
std::string toml_text(const toml::node& n);

// The string arrays of a build table (kBuildConfigKeys).
BuildConfig to_build_config(const toml::table& build);

// The build table's server_url: the update server the built application's
// update check talks to, in place of the compiled-in base URL. nullopt when
// the key is absent; throws Error when it is not an http(s) base URL.
std::optional<std::string> server_url_setting(const toml::table& build);

// The build table's package cache settings: package_cache (a boolean,
// default false) and package_cache_limit_mb (a positive integer, the most
// the cache folder may hold). Throws Error on a value of the wrong kind.
struct PackageCacheSetting {
  bool enabled = false;
  uint64_t limit_mb = 0;
};
PackageCacheSetting package_cache_setting(const toml::table& build);

// The build table's static_libpython (a boolean, default true: the
// interpreter linked into the executable, as the compiler does by default).
// False ships libpython as a file of its own, which stays the same from one
// release to the next, so a code change patches a smaller executable. Throws
// Error for a value that is not a boolean.
bool static_libpython_setting(const toml::table& build);

// The build table's publish_to: the object store (s3://BUCKET/PREFIX) that
// `publish` puts releases into when no --to or --server is given. nullopt
// when absent; throws Error when it is not an s3:// location.
std::optional<std::string> publish_to_setting(const toml::table& build);

}  // namespace tesmor::release

// A server base URL given at run time (a workspace setting written into
// build.json), checked and put into the form the compiled-in base URL has.
#pragma once
#include <optional>
#include <string>
#include <string_view>

namespace tesmor {

// The URL with one trailing "/" added when it has none, or nullopt when it is
// not a plain http:// or https:// URL: a host is required; user information
// ("user:password@"), a query, a fragment, white space, control and
// non-ASCII characters are refused, since the update client and the
// publisher append paths to it.
std::optional<std::string> normalized_server_url(std::string_view url);

// The update server a command talks to, and where that choice came from.
struct ServerAddress {
  std::string url;     // normalized; "" when only the fallback was left and it is ""
  std::string source;  // "--server", "TESMOR_SERVER_URL", "builder.toml" or "the library's base URL"
};

// The one rule for the server address: the flag when given, else the
// environment's TESMOR_SERVER_URL, else the workspace setting (builder.toml's
// [build] server_url), else the fallback (the compiled-in base URL). Throws
// Error when the flag or the environment holds no http(s) base URL.
ServerAddress choose_server_url(std::string_view flag, const std::optional<std::string>& setting,
                                std::string_view fallback);

}  // namespace tesmor

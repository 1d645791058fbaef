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

}  // namespace tesmor

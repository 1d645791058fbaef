/*
 * Checks server base URLs and normalizes them. It then picks one from the flag, the environment,
 * the workspace setting or the fallback, in that order, and names the source it chose.
 */
#include "core/server_url.h"

#include <cstdlib>

#include "core/error.h"
#include "core/text.h"

namespace tesmor {

std::optional<std::string> normalized_server_url(std::string_view url) {
  std::string lower = to_lower_ascii(std::string(url.substr(0, 8)));
  size_t scheme = starts_with(lower, "https://") ? 8 : starts_with(lower, "http://") ? 7 : 0;
  if (scheme == 0) return std::nullopt;
  for (char c : url) {
    auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u >= 0x7f) return std::nullopt;
    switch (c) {
      case '?': case '#': case '@': case '\\': case '"': case '<': case '>':
      case '`': case '{': case '}': case '|': case '^':
        return std::nullopt;
      default:
        break;
    }
  }
  std::string_view rest = url.substr(scheme);
  std::string_view host = rest.substr(0, rest.find('/'));
  if (host.empty() || host.front() == ':' || host.back() == ':') return std::nullopt;
  std::string out = lower.substr(0, scheme) + std::string(rest);
  if (out.back() != '/') out += '/';
  return out;
}

ServerAddress choose_server_url(std::string_view flag, const std::optional<std::string>& setting,
                                std::string_view fallback) {
  auto checked = [](std::string_view url, const char* source) {
    std::optional<std::string> n = normalized_server_url(url);
    if (!n)
      throw Error(std::string(source) + " is not an http:// or https:// base URL: '" + std::string(url) + "'");
    return ServerAddress{*n, source};
  };
  if (!flag.empty()) return checked(flag, "--server");
  const char* env = std::getenv("TESMOR_SERVER_URL");
  if (env && *env) return checked(env, "TESMOR_SERVER_URL");
  // Empty values for the environment and the setting count as unset.
  if (setting && !setting->empty()) return checked(*setting, "builder.toml");
  if (fallback.empty()) return {"", "the library's base URL"};
  // The fallback is normalized when it can be and otherwise used as given; it never raises an
  // error.
  return {normalized_server_url(fallback).value_or(std::string(fallback)), "the library's base URL"};
}

}  // namespace tesmor

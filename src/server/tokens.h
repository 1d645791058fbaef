// Upload tokens of the reference server. A token lets its holder publish to
// one area (or to every area, "*"). The server keeps only each token's
// SHA-256 in <root>/.tokens.json (0600); the token itself is shown once,
// when it is made.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace tesmor::server {

struct TokenInfo {
  std::string id;    // short public name, for listing and revoking
  std::string area;  // the access key it may publish to, or "*"
  int64_t created = 0;  // seconds since the epoch
};

// The store's path below root.
std::string token_store_path(const std::string& root);

// Makes a token for area (an access key or "*"); returns the token text,
// and its entry through info.
std::string add_token(const std::string& root, const std::string& area, TokenInfo* info = nullptr);
std::vector<TokenInfo> list_tokens(const std::string& root);
// Removes the token with this id; throws Error when there is none.
void revoke_token(const std::string& root, const std::string& id);

enum class TokenCheck { kAllowed, kNoTokens, kRefused };
// Whether token may publish to area (hashes compared in constant time).
TokenCheck check_token(const std::string& root, const std::string& area, const std::string& token);

}  // namespace tesmor::server

namespace tesmor::server {

// The token commands as the command line runs them (root "" means the
// server's default root); they print their result.
std::string token_add_command(const std::string& root, const std::string& area);
void token_list_command(const std::string& root);
void token_revoke_command(const std::string& root, const std::string& id);

}  // namespace tesmor::server

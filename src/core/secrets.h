// Secrets the tools handle (access keys, upload tokens, signing keys): where
// the user's own live, and how one is shown when a line must mention it.
#pragma once
#include <string>
#include <string_view>

namespace tesmor {

// The user's tesmor configuration folder: $XDG_CONFIG_HOME/tesmor, else
// ~/.config/tesmor.
std::string config_dir();

// A secret as it may be printed: its first four characters and "***"
// ("***" alone for a secret of four characters or fewer).
std::string redact_secret(std::string_view secret);

// text with every occurrence of secret replaced by its redacted form.
std::string redact_in(std::string text, std::string_view secret);

// Reads a file that holds a secret. Throws Error when it cannot be read or
// when other users may read or change it (anything beyond 0600 for its
// owner), saying how to fix that.
std::string read_secret_file(const std::string& path);

// Writes a secret file readable by its owner only (0600), atomically. With
// exclusive, an existing file is never replaced (Error instead).
void write_secret_file(const std::string& path, std::string_view data, bool exclusive);

// Compares two byte strings in time that depends on their lengths only.
bool equal_constant_time(std::string_view a, std::string_view b);

// n bytes from the operating system's random source.
std::string random_bytes(size_t n);

}  // namespace tesmor

/*
 * Handles secrets on disk and in output. It locates the user's config folder and masks a secret
 * for printing. It reads a secret file only when its mode allows the owner alone, and writes
 * secret files with mode 0600. It also supplies constant-time comparison and random bytes from
 * OpenSSL.
 */
#include "core/secrets.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "core/error.h"
#include "core/fs.h"
#include "core/utf8.h"

namespace tesmor {

std::string config_dir() {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  // An empty XDG_CONFIG_HOME counts as unset; with no HOME either, the path starts from ".".
  if (xdg && *xdg) return path_join(xdg, "tesmor");
  const char* home = std::getenv("HOME");
  return path_join(path_join(home && *home ? home : ".", ".config"), "tesmor");
}

std::string redact_secret(std::string_view secret) {
  std::string head = first_chars(std::string(secret), 4);
  // first_chars counts code points, so "abcdef" gives "abcd***". "abcd" would be shown whole, so
  // it gives "***".
  if (head.size() >= secret.size()) return "***";
  return head + "***";
}

std::string redact_in(std::string text, std::string_view secret) {
  if (secret.empty()) return text;
  const std::string shown = redact_secret(secret);
  // The search resumes after the inserted text, so the replacement is never scanned again.
  for (size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at + shown.size()))
    text.replace(at, secret.size(), shown);
  return text;
}

std::string read_secret_file(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw_os_error(path);
  File f(fd, path);
  struct stat st;
  if (::fstat(fd, &st) != 0) throw_os_error(path);
  // Any group or other permission bit refuses the file: mode 0644 fails with "permissions 0644".
  if (st.st_mode & 077) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    throw Error("permissions " + std::string(mode) + " of " + path +
                " let other users read it; run: chmod 600 " + path);
  }
  return read_file(path);
}

void write_secret_file(const std::string& path, std::string_view data, bool exclusive) {
  make_dirs(dir_name(path));
  if (exclusive) {
    // Written whole under a name of its own, then linked into place: the
    // link fails when the file exists, so two runs cannot both succeed, and
    // a crash never leaves a part-written secret under its real name.
    std::string tmp = path + ".new." + std::to_string(::getpid());
    // The pid suffix keeps the temporary names of concurrent processes apart.
    write_file_atomic(tmp, data, 0600);
    int linked = ::link(tmp.c_str(), path.c_str());
    // errno is saved before unlink, which may overwrite it.
    int err = errno;
    ::unlink(tmp.c_str());
    if (linked != 0) {
      if (err == EEXIST) throw Error(path + " already exists; it is not replaced");
      errno = err;
      throw_os_error(path);
    }
    return;
  }
  write_file_atomic(path, data, 0600);
}

bool equal_constant_time(std::string_view a, std::string_view b) {
  // Unequal lengths return at once, so only the length shows in the timing.
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string random_bytes(size_t n) {
  std::string out(n, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1)
    throw Error("no random bytes available");
  return out;
}

}  // namespace tesmor

#include "sign/release_keys.h"

#include <cstdlib>

#include "core/error.h"
#include "core/fs.h"
#include "core/output.h"
#include "core/secrets.h"
#include "core/text.h"

namespace tesmor::sign {

std::string secret_key_path() {
  const char* env = std::getenv("TESMOR_SIGNING_KEY");
  if (env && *env) return env;
  return path_join(config_dir(), "signing.key");
}

KeygenResult keygen(const std::string& workspace) {
  KeygenResult r;
  r.secret_path = secret_key_path();
  r.public_path = path_join(workspace, kPublicKeyFile);
  if (path_lexists(r.secret_path))
    throw Error("a signing key already exists at " + r.secret_path +
                "; it is not replaced (to rotate keys, see the README's \"Security model\")");
  // The public file is checked before anything is written.
  std::string existing = path_exists(r.public_path) ? read_text_file(r.public_path) : "";
  parse_public_key_file(existing);
  SecretKey sk = generate_key();
  write_secret_file(r.secret_path, secret_key_file(sk), true);
  PublicKey pk = sk.public_key();
  if (!existing.empty() && existing.back() != '\n') existing += "\n";
  write_file_atomic(r.public_path, existing + public_key_file(pk));
  r.key_id = pk.id_text();
  return r;
}

std::optional<SecretKey> load_secret_key() {
  std::string path = secret_key_path();
  if (!path_exists(path)) return std::nullopt;
  std::string text = read_secret_file(path);
  try {
    return parse_secret_key_file(text);
  } catch (const Error& e) {
    throw Error(path + ": " + e.what());
  }
}

std::string release_comment(const std::string& app, const std::string& version, const std::string& os,
                            const std::string& arch, int64_t timestamp) {
  return "timestamp:" + std::to_string(timestamp) + "\tapp:" + app + "\tversion:" + version + "\tos:" + os +
         "\tarch:" + arch;
}

std::map<std::string, std::string> comment_fields(const std::string& comment) {
  std::map<std::string, std::string> out;
  for (const std::string& part : split(comment, '\t')) {
    size_t colon = part.find(':');
    if (colon == std::string::npos) continue;
    out.emplace(part.substr(0, colon), part.substr(colon + 1));
  }
  return out;
}

void keygen_command(const std::string& workspace) {
  KeygenResult r = keygen(workspace);
  print_line("Signing key " + r.key_id + " created.");
  print_line("  secret key: " + r.secret_path + " (keep it private; it never goes into a workspace)");
  print_line("  public key: " + r.public_path + " (commit it; builds ship it to every installation)");
}

}  // namespace tesmor::sign

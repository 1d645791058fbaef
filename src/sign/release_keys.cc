/*
 * Finds, creates and revokes a developer's release signing keys. Configured base paths each bring
 * rotation paths 2 to kMaxRotations. keygen writes a new secret key at a base or at the next
 * rotation slot and appends its public half to signing.pub. revoke_key lists an id in
 * signing.revoked and drops that key from signing.pub.
 */
#include "sign/release_keys.h"

#include <algorithm>
#include <cstdlib>

#include "core/error.h"
#include "core/fs.h"
#include "core/output.h"
#include "core/secrets.h"
#include "core/text.h"
#include "sign/release_claims.h"

namespace tesmor::sign {

namespace {

std::vector<std::string> base_paths() {
  const char* env = std::getenv("TESMOR_SIGNING_KEY");
  std::vector<std::string> out;
#ifdef _WIN32
  const char sep = ';';  // as in PATH: drive letters hold ":"
#else
  const char sep = ':';
#endif
  // Entries are stripped and blank ones dropped, so "a.key::b.key" gives two paths; when none
  // remain the default is used, so the list is never empty and front() below always has an
  // element.
  if (env && *env)
    for (const std::string& p : split(env, sep))
      if (!strip(p).empty()) out.emplace_back(strip(p));
  if (out.empty()) out.push_back(path_join(config_dir(), "signing.key"));
  return out;
}

}  // namespace

std::string secret_key_path() { return base_paths().front(); }

std::string rotation_path(const std::string& base, int n) {
  // With n 3, "a/signing.key" gives "a/signing-3.key", and a base without ".key", such as "a/k",
  // gives "a/k-3".
  if (ends_with(base, ".key")) return base.substr(0, base.size() - 4) + "-" + std::to_string(n) + ".key";
  return base + "-" + std::to_string(n);
}

std::vector<std::string> secret_key_paths() {
  std::vector<std::string> out;
  auto add = [&out](const std::string& p) {
    // Only existing files are listed, and a path reached twice, such as one entry given twice in
    // the variable, is kept once at its first place.
    if (path_exists(p) && std::find(out.begin(), out.end(), p) == out.end()) out.push_back(p);
  };
  for (const std::string& base : base_paths()) {
    add(base);
    // For each base, the base key comes before its rotations in ascending n; this is the order
    // load_secret_keys returns.
    for (int n = 2; n <= kMaxRotations; ++n) add(rotation_path(base, n));
  }
  return out;
}

KeygenResult keygen(const std::string& workspace, bool rotate) {
  KeygenResult r;
  const std::string base = secret_key_path();
  r.public_path = path_join(workspace, kPublicKeyFile);
  if (!rotate) {
    r.secret_path = base;
    if (path_lexists(r.secret_path))
      throw Error("a signing key already exists at " + r.secret_path +
                  "; it is not replaced (to rotate keys, use 'tesmor-cmd keygen --rotate')");
  } else {
    bool any = path_lexists(base);
    int last = 1;
    for (int n = 2; n <= kMaxRotations; ++n)
      if (path_lexists(rotation_path(base, n))) any = true, last = n;
    if (!any) throw Error("no signing key at " + base + " to rotate from; make one with 'tesmor-cmd keygen'");
    if (last == kMaxRotations)
      throw Error("no rotation slot left beside " + base + "; retire old keys (see the README's \"Security model\")");
    r.secret_path = rotation_path(base, last + 1);
  }
  // The public file is checked before anything is written.
  std::string existing = path_exists(r.public_path) ? read_text_file(r.public_path) : "";
  // Parsing signing.pub first means a malformed file throws before any secret key is written.
  parse_public_key_file(existing);
  SecretKey sk = generate_key();
  write_secret_file(r.secret_path, secret_key_file(sk), true);
  PublicKey pk = sk.public_key();
  // Without this newline, the new key's comment line would run on from the file's last line.
  if (!existing.empty() && existing.back() != '\n') existing += "\n";
  write_file_atomic(r.public_path, existing + public_key_file(pk));
  r.key_id = pk.id_text();
  return r;
}

std::vector<LoadedKey> load_secret_keys() {
  std::vector<LoadedKey> out;
  for (const std::string& path : secret_key_paths()) {
    // read_secret_file is outside the try, so its errors pass through unchanged; only parse errors
    // get the path put in front.
    std::string text = read_secret_file(path);
    try {
      out.push_back({path, parse_secret_key_file(text)});
    } catch (const Error& e) {
      throw Error(path + ": " + e.what());
    }
  }
  return out;
}

std::vector<std::string> read_revoked(const std::string& workspace) {
  const std::string path = path_join(workspace, kRevokedFile);
  std::vector<std::string> out;
  if (!path_exists(path)) return out;
  const std::string text = read_text_file(path);
  for (std::string_view line : split_lines(text)) {
    std::string_view l = strip(line);
    // Blank lines and '#' lines are skipped; ids are upper-cased and repeats are dropped before
    // the limit is counted.
    if (l.empty() || l.front() == '#') continue;
    std::string id = normal_key_id(std::string(l));
    if (id.empty()) throw Error(std::string(kRevokedFile) + ": not a key id: " + std::string(l));
    if (std::find(out.begin(), out.end(), id) == out.end()) out.push_back(id);
  }
  // This is the same limit of 16 that release_comment allows, so every list read here fits in a
  // release comment.
  if (out.size() > kMaxRevocations)
    throw Error(std::string(kRevokedFile) + " lists more than " + std::to_string(kMaxRevocations) + " keys");
  return out;
}

RevokeResult revoke_key(const std::string& workspace, const std::string& key_id) {
  RevokeResult r;
  r.key_id = normal_key_id(key_id);
  if (r.key_id.empty()) throw Error("not a key id (16 hex digits, as keygen prints it): " + key_id);
  std::vector<std::string> revoked = read_revoked(workspace);
  // An id that is already listed leaves signing.revoked untouched, but signing.pub is still
  // cleaned below.
  if (std::find(revoked.begin(), revoked.end(), r.key_id) == revoked.end()) {
    if (revoked.size() >= kMaxRevocations)
      throw Error(std::string(kRevokedFile) + " already lists " + std::to_string(kMaxRevocations) + " keys");
    const std::string path = path_join(workspace, kRevokedFile);
    std::string text = path_exists(path) ? read_text_file(path) : "";
    if (!text.empty() && text.back() != '\n') text += "\n";
    write_file_atomic(path, text + r.key_id + "\n");
  }
  // signing.pub without that key (and the comment line before it).
  const std::string pub = path_join(workspace, kPublicKeyFile);
  if (!path_exists(pub)) return r;
  std::vector<std::string> kept;
  const std::string pub_text = read_text_file(pub);
  for (std::string_view raw : split_lines(pub_text)) {
    std::string line(rstrip_char(raw, '\r'));
    std::string_view l = strip(line);
    // Each line that is not a comment is read as a public key and compared by id text; a match is
    // dropped together with the untrusted comment line directly before it.
    if (!l.empty() && !starts_with(l, "untrusted comment:") && parse_public_key(l).id_text() == r.key_id) {
      r.was_trusted = true;
      if (!kept.empty() && starts_with(kept.back(), "untrusted comment:")) kept.pop_back();
      continue;
    }
    kept.push_back(line);
  }
  // Kept lines have lost any trailing '\r', so the rewritten file ends its lines with '\n' only;
  // the file is rewritten only when a key was taken out.
  if (r.was_trusted) write_file_atomic(pub, join(kept, "\n") + "\n");
  return r;
}

void keygen_command(const std::string& workspace, bool rotate, const std::optional<std::string>& revoke) {
  // When revoke is given, rotate is ignored.
  if (revoke) {
    RevokeResult r = revoke_key(workspace, *revoke);
    print_line("Signing key " + r.key_id + " revoked: listed in " + kRevokedFile +
               (r.was_trusted ? std::string(" and taken out of ") + kPublicKeyFile : std::string()) +
               ". Every release published from now on tells installations never to trust it again.");
    return;
  }
  KeygenResult r = keygen(workspace, rotate);
  print_line("Signing key " + r.key_id + " created.");
  print_line("  secret key: " + r.secret_path + " (keep it private; it never goes into a workspace)");
  print_line("  public key: " + r.public_path + " (commit it; builds ship it to every installation)");
  if (rotate)
    print_line("Releases are now signed with every key; once installations run a build that trusts the "
               "new key, retire the old one (see the README's \"Security model\").");
}

}  // namespace tesmor::sign

// Where the publisher sends a release: the reference update server (one
// archive posted to it) or an object store (the staged files put one by one).
// The publisher finds the build, asks the target, stages and signs, and hands
// the staged folder over; the target does the rest.
#pragma once
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/http.h"
#include "sign/minisign.h"

namespace tesmor::publish {

// A finished build as found in build/.
struct Release {
  std::string manifest_name, manifest_path;
  std::string app, version, os, arch;  // from the manifest
  std::string folder, output_dir;      // the output folder's name and path
  std::string key;                     // COMMUNITY_KEY of its build.json
  bool rollback = false;               // an earlier version's manifest signed anew
};

// The staging folder publish/ mirrors the area: the manifest, its
// signatures, the version folder and delta/ (when the release has one).
struct Staged {
  std::string dir;
  std::string folder;    // the staged version folder ("" when only the manifest is signed anew)
  int signatures = 0;    // signature files beside the manifest (sign::signature_name 0, 1, ...)
  std::vector<sign::PublicKey> trusted;  // the keys that verify them
};

class Target {
 public:
  enum class Answer { kGo, kSkip, kFailed };
  virtual ~Target() = default;
  // Loads what the target needs (token, credentials); false after printing
  // why not. Nothing is sent yet.
  virtual bool ready() = 0;
  // The URL of the release's area as installations read it (where the
  // published manifest is); nothing after printing why not.
  virtual std::optional<std::string> served_area(const Release& r) = 0;
  // The client to read that area with (nullptr: the publisher's own).
  virtual http::HttpClient* reader() { return nullptr; }
  // Whether the release is wanted (the downgrade rule, a release already
  // there); kFailed after printing why not. trusted: the keys its
  // signatures must verify with (none when releases go unsigned); kSkip,
  // before anything is staged, when the target holds this very release.
  virtual Answer check(const Release& r, const std::string& code, const std::vector<sign::PublicKey>& trusted) = 0;
  // Called once the version folder is staged, before the patch step writes
  // delta/ and rewrites the folder's copy of the manifest: a target may
  // start sending the rest meanwhile. send() follows, or nothing.
  virtual void begin(const Release&, const Staged&) {}
  // A delta/ object the patch step has finished (its path in the staging
  // folder): a target may send it at once. Called from any thread.
  virtual void object_ready(const std::string&) {}
  // Sends the staged release; false after printing why not.
  virtual bool send(const Release& r, const Staged& staged, const std::string& code) = 0;
};

}  // namespace tesmor::publish

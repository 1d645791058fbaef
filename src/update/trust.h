// What an installation remembers about the releases it trusts, in
// <app_dir>/.tesmor-trust.json: the highest release sequence number it has
// moved to, and the signing keys a release revoked. The file is not listed
// in any manifest, so updates keep it; it is written whole, atomically.
//
// The sequence of a release is noted in the pending folder when its files
// are handed to update.sh (pending_sequence) and becomes the installation's
// only once the swap is done: when the new version starts, or when the swap
// is finished without it (commit_pending_sequence). An update that is undone
// leaves the number as it was.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace tesmor::update {

constexpr const char* kTrustFile = ".tesmor-trust.json";

struct TrustState {
  uint64_t sequence = 0;
  std::vector<std::string> revoked;  // key ids
};

// The state (empty when the file is missing). A damaged file reads as far
// as it is usable; damaged is set then.
TrustState read_trust(const std::string& app_dir, bool* damaged = nullptr);
void write_trust(const std::string& app_dir, const TrustState& state);

// Adds key ids to the revoked ones; true when any was new (and written).
bool remember_revoked(const std::string& app_dir, const std::vector<std::string>& key_ids);

// Notes the sequence of the release being handed over.
void note_pending_sequence(const std::string& app_dir, uint64_t sequence);
// Makes a noted sequence the installation's (never lowering it); nothing
// when none was noted. Errors are swallowed: the number is a safeguard, its
// loss never stops an update.
void commit_pending_sequence(const std::string& app_dir);

}  // namespace tesmor::update

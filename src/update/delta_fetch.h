// The cheaper ways to a new file that a release may offer besides the file
// itself (see delta/index.h): a patch from the installed copy, or a
// compressed copy, whole or by the blocks that differ. Each result is
// checked against the manifest's SHA-256 before it takes the staged file's
// place; a way that fails is reported and the next one is tried, down to the
// plain download, which the caller does.
#pragma once
#include <cstdint>
#include <functional>
#include <string>

#include "delta/index.h"
#include "update/diff.h"
#include "update/transport.h"

namespace tesmor::update {

// What the download takes from the release's index.
struct DeltaSource {
  delta::Index index;
  std::string area_url;  // what the index's object paths are relative to, ending in "/"
  std::string work_dir;  // for the downloads before they are checked (set by the download)
};

// Tries the release's patch for the item and its compressed copy, the one
// that moves fewer bytes first, each only while it moves fewer bytes than
// the plain blocks would. True
// when dest is the verified file; false when the plain download must do
// (dest is then untouched or a copy of the installed file with some blocks
// in place, which the block download continues from). moved gets the bytes
// each request brought. When dest exists (a download an exit cut off left it),
// item.blocks must be the blocks dest still lacks; they come compressed when
// that is cheaper.
bool fetch_cheaper(const DownloadItem& item, const std::string& app_dir, const std::string& dest,
                   const DeltaSource& source, Transport& t, const std::function<void(uint64_t)>& moved);

}  // namespace tesmor::update

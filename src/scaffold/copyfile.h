// The recursive folder copy the scaffolding commands share.
#pragma once
#include <string>

namespace tesmor::scaffold {

// Copies src_folder into dst_folder (created with its parents when missing),
// entry by entry in listing order. Files are copied with their metadata and
// replace files of the same name; folders (links followed) are copied
// recursively, except folders named ".quasar" or ".vscode", which are left out
// with everything in them. File-system errors are thrown.
void copy_files(const std::string& src_folder, const std::string& dst_folder);

}  // namespace tesmor::scaffold

/*
 * Copies a folder tree recursively, one listing entry at a time.
 */
#include "scaffold/copyfile.h"

#include "core/fs.h"

namespace tesmor::scaffold {

void copy_files(const std::string& src_folder, const std::string& dst_folder) {
  make_dirs(dst_folder);
  for (const std::string& name : list_dir(src_folder)) {
    std::string src = path_join(src_folder, name);
    std::string dst = path_join(dst_folder, name);
    if (is_dir(src)) {
      // The two editor folders are skipped at every depth, together with everything inside them.
      if (name == ".quasar" || name == ".vscode") continue;
      copy_files(src, dst);
    } else {
      copy_file_with_metadata(src, dst);
    }
  }
}

}  // namespace tesmor::scaffold

/*
 * Builds the path of a folder under the framework package's cmd directory.
 */
#include "core/framework.h"

#include "core/fs.h"

namespace tesmor {

std::string framework_cmd_dir(const std::string& framework, const char* which) {
  return path_join(path_join(framework, "cmd"), which);
}

}  // namespace tesmor

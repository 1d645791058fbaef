// Where the framework package keeps the files its commands copy: the
// scaffolding's templates, the app and API skeletons and the CI workflow.
#pragma once
#include <string>

namespace tesmor {

// A folder of the framework package: <framework>/cmd/<which> ("file",
// "extends", "newapi").
std::string framework_cmd_dir(const std::string& framework, const char* which);

}  // namespace tesmor

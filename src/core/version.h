// Release versions as the publishing side orders them.
#pragma once
#include <string_view>

namespace tesmor {

// Compares dotted versions part by part: "1.10" > "1.9", "1.2" == "1.2.0",
// a leading "v" is ignored. Each part compares its leading digits as a
// number, then what follows them as text, where nothing is the greater:
// "1.0rc1" < "1.0". Returns -1, 0 or 1.
int compare_versions(std::string_view a, std::string_view b);

}  // namespace tesmor

// The framework server's base URL, fixed when the library is built
// (CMake cache variable TESMOR_BASE_URL).
#pragma once
#include <string>

namespace tesmor {

inline std::string baseurl() { return TESMOR_BASE_URL; }

}  // namespace tesmor

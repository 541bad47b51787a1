#pragma once

#include <string>

namespace vexlin {

// The tunnel service's base URL, fixed when the program is built (CMake cache variable
// VEXLIN_DEFAULT_SERVER). It is not a setting: nothing at run time changes it.
std::string defaultServer();

}  // namespace vexlin

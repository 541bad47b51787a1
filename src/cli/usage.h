#pragma once

#include <string>

namespace vexlin {

// The program's version, as "vexlin version" prints it.
inline constexpr const char* kVersion = "0.3.0";

// The usage text followed by configPath, the path given, and a line feed.
std::string usageText(const std::string& configPath);

// Writes usageText(configPath()) to standard output.
void usage();

}  // namespace vexlin

#pragma once

#include <span>
#include <string>

#include "base/error.h"

namespace vexlin {

// The dispatcher: answers help and version, splits the command line into command word,
// positional argument and options, loads the settings, and runs the command on one event loop
// with Ctrl+C cancelling the root scope. args are the arguments after the program name.
Status mainRun(std::span<const std::string> args);

// The same for main's argc and argv.
Status mainRun(int argc, const char* const argv[]);

}  // namespace vexlin

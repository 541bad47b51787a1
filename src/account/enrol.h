#pragma once

#include <string>

#include "base/error.h"
#include "config/config.h"

namespace vexlin {

// The auth command: takes the token from tokenOption or prompts for it on the console, checks
// it with doctor, and only then saves the settings to configPath.
Status enrolToken(Config config, const std::string& tokenOption, const std::string& configPath);

}  // namespace vexlin

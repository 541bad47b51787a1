#pragma once

// Where the configuration lives: the environment and the per-user configuration directory.

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace vexlin {

// The value of an environment variable; one that is set but empty counts as not set.
std::optional<std::string> envSetting(const char* name);

// The per-user configuration directory ($XDG_CONFIG_HOME, else $HOME/.config), or nullopt when
// neither variable says where it is.
std::optional<std::string> userConfigDir();

// The shortest path naming the same file by lexical processing alone: repeated slashes, "."
// elements and ".." after a name are removed; an empty result is ".".
std::string cleanPath(std::string_view path);

// A file system error as the user sees it: "<operation> <path>: <reason>", e.g.
// "open /etc/vexlin.yml: permission denied".
Error fileError(const char* operation, const std::string& path, int code);

// The refusal of a FIFO, device or socket where the settings file should be:
// "open <path>: not a regular file".
Error notRegularFile(const std::string& path);

}  // namespace vexlin

/*
 * Locates the settings file from the environment, tidies paths as plain text and words file
 * errors. Lookups run from configPath() through userConfigDir() to envSetting(), which reads the
 * environment afresh each time, so a changed variable shows in the next call.
 */
#include "config/paths.h"

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "config/config.h"

namespace vexlin {

std::optional<std::string> envSetting(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::string(value);
}

std::optional<std::string> userConfigDir() {
  if (auto xdg = envSetting("XDG_CONFIG_HOME")) return xdg;
  if (auto home = envSetting("HOME")) return *home + "/.config";
  return std::nullopt;
}

std::string cleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  std::size_t pos = 0;
  // The end of the path counts as a slash, so pos finishes at size() + 1.
  while (pos <= path.size()) {
    std::size_t slash = path.find('/', pos);
    if (slash == std::string_view::npos) slash = path.size();
    std::string_view part = path.substr(pos, slash - pos);
    pos = slash + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // "a/../../b" gives "../b": the first ".." removes "a", the second finds no name to remove
      // and is kept.
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);  // a relative path may climb above its start; "/.." is "/"
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += '/';
    out += parts[i];
  }
  return out.empty() ? "." : out;
}

Error fileError(const char* operation, const std::string& path, int code) {
  std::string reason = std::strerror(code);
  if (!reason.empty()) {
    reason[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(reason[0])));
  }
  return Error(std::string(operation) + " " + path + ": " + reason);
}

Error notRegularFile(const std::string& path) {
  return Error("open " + path + ": not a regular file");
}

std::string configPath() {
  // Returned exactly as set, without cleanPath().
  if (auto fromEnv = envSetting("VEXLIN_CONFIG")) return *fromEnv;
  // With no directory known the result is relative to the working directory: "vexlin/config.yml".
  std::string dir = userConfigDir().value_or(".");
  return cleanPath(dir + "/vexlin/config.yml");
}

}  // namespace vexlin

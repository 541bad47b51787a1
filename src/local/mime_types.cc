/*
 * Maps file extensions to Content-Type values. A table starts with the built-in types, and
 * addSystemTable then lays a mime.types text over them, so that later entries replace earlier
 * ones. set writes each entry to two maps, one keyed by the extension as spelled and one by its
 * lower-case form, and lookup tries them in that order. system builds one shared table from the
 * machine's own file on first use, and extensionOf cuts from a file name the key that lookup
 * expects.
 */
#include "local/mime_types.h"

#include <fstream>
#include <sstream>
#include <vector>

#include "base/off_loop.h"
#include "base/text.h"

namespace vexlin {
namespace {

struct BuiltIn {
  const char* extension;
  const char* type;
};

// These go into the table without passing normaliseType, so each must be written as it is to be
// served, charset included, with its extension in lower case and starting with a dot.
constexpr BuiltIn kBuiltIn[] = {
    {".avif", "image/avif"},
    {".css", "text/css; charset=utf-8"},
    {".gif", "image/gif"},
    {".htm", "text/html; charset=utf-8"},
    {".html", "text/html; charset=utf-8"},
    {".jpeg", "image/jpeg"},
    {".jpg", "image/jpeg"},
    {".js", "text/javascript; charset=utf-8"},
    {".json", "application/json"},
    {".mjs", "text/javascript; charset=utf-8"},
    {".pdf", "application/pdf"},
    {".png", "image/png"},
    {".svg", "image/svg+xml"},
    {".wasm", "application/wasm"},
    {".webp", "image/webp"},
    {".xml", "text/xml; charset=utf-8"},
};

bool isTokenChar(char c) {
  // Bytes above 127 are refused whether char is signed or not: as negative values they fall under
  // the first test, otherwise under the second.
  if (c <= ' ' || c >= 127) return false;
  return std::string_view("()<>@,;:\\\"/[]?=").find(c) == std::string_view::npos;
}

bool isToken(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (!isTokenChar(c)) return false;
  }
  return true;
}

// A system table's type in the form it is served with: type and subtype in lower case, a text
// type given "; charset=utf-8" when it names no charset. Nothing for a malformed type.
std::optional<std::string> normaliseType(std::string_view type) {
  std::size_t semicolon = type.find(';');
  std::string_view essence = type.substr(0, semicolon);
  std::size_t slash = essence.find('/');
  // A second slash is not a token character, so "a/b/c" is malformed, as is a type with nothing
  // before or after its slash.
  if (slash == std::string_view::npos || !isToken(essence.substr(0, slash)) ||
      !isToken(essence.substr(slash + 1))) {
    return std::nullopt;
  }
  std::string out = asciiLower(essence);
  std::string_view parameters;
  if (semicolon != std::string_view::npos) {
    parameters = type.substr(semicolon + 1);
    while (!parameters.empty() && (parameters.front() == ' ' || parameters.front() == ';')) {
      parameters.remove_prefix(1);
    }
  }
  if (!parameters.empty()) out.append("; ").append(parameters);
  // Searched in lower case, but the parameters keep their spelling: "Text/Plain;Format=Flowed"
  // becomes "text/plain; Format=Flowed; charset=utf-8".
  bool hasCharset = asciiLower(parameters).find("charset=") != std::string::npos;
  if (out.starts_with("text/") && !hasCharset) out += "; charset=utf-8";
  return out;
}

}  // namespace

ContentTypes::ContentTypes() {
  for (const BuiltIn& entry : kBuiltIn) set(entry.extension, entry.type);
}

void ContentTypes::set(std::string_view extension, std::string type) {
  // This map takes a copy first because the next line moves type away. Spellings that differ only
  // in case share one entry here, and the last one set wins.
  lower_[asciiLower(extension)] = type;
  exact_[std::string(extension)] = std::move(type);
}

void ContentTypes::addSystemTable(std::string_view text) {
  std::istringstream lines{std::string(text)};
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string type;
    // Blank lines and comment lines are skipped. A type with no extensions after it adds nothing.
    if (!(fields >> type) || type.starts_with("#")) continue;
    auto normalised = normaliseType(type);
    if (!normalised) continue;
    std::string extension;
    while (fields >> extension) {
      if (extension.starts_with("#")) break;
      std::string dotted = "." + extension;
      // A text/plain ".js" would stop browsers from running scripts.
      if (dotted == ".js" && normalised->starts_with("text/plain")) continue;
      set(dotted, *normalised);
    }
  }
}

std::optional<std::string> ContentTypes::lookup(std::string_view extension) const {
  if (extension.empty()) return std::nullopt;
  // If ".C" and ".c" are both set, each finds its own type here; a spelling not set, such as
  // ".Png", falls through to the lower-case map.
  if (auto it = exact_.find(std::string(extension)); it != exact_.end()) return it->second;
  if (auto it = lower_.find(asciiLower(extension)); it != lower_.end()) return it->second;
  return std::nullopt;
}

const ContentTypes& ContentTypes::system() {
  // Checked on every call, not just the one that reads the file, so a call from the loop is caught
  // even once the table exists.
  requireOffLoop("read /etc/mime.types");
  // Built once, even if several threads arrive together, so later changes to the file go unseen
  // while the program runs. When the file cannot be opened, the built-in types stand alone.
  static const ContentTypes table = [] {
    ContentTypes types;
    std::ifstream file("/etc/mime.types", std::ios::binary);
    if (file) {
      std::ostringstream text;
      text << file.rdbuf();
      types.addSystemTable(text.str());
    }
    return types;
  }();
  return table;
}

std::string_view extensionOf(std::string_view name) {
  // Scanning from the end finds the last dot: "a.tar.gz" gives ".gz" and "dir.d/file" gives
  // nothing, as the slash stops the scan. The result points into name and lives no longer than it
  // does.
  for (std::size_t i = name.size(); i > 0; --i) {
    char c = name[i - 1];
    if (c == '/') break;
    if (c == '.') return name.substr(i - 1);
  }
  return {};
}

}  // namespace vexlin

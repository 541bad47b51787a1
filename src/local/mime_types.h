#pragma once

// Content types by file-name extension: a built-in table with the system's table over it.

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace vexlin {

class ContentTypes {
 public:
  // The built-in table alone.
  ContentTypes();

  // Adds the entries of a table in the mime.types form ("type ext ext ..." per line, "#" starts
  // a comment); they win over what is there. A text type without a charset gets
  // "; charset=utf-8", and a plain-text type for ".js" is ignored.
  void addSystemTable(std::string_view text);

  // The type for an extension with its dot (".png"), looked up exactly, then in lower case.
  std::optional<std::string> lookup(std::string_view extension) const;

  // The built-in table with /etc/mime.types over it, read once on first use.
  static const ContentTypes& system();

 private:
  void set(std::string_view extension, std::string type);

  std::unordered_map<std::string, std::string> exact_;
  std::unordered_map<std::string, std::string> lower_;
};

// The extension of a file name: from the last "." of its last element, "" without one.
std::string_view extensionOf(std::string_view name);

}  // namespace vexlin

#pragma once

// The first document of a YAML text, read with libyaml into a small tree: what the settings
// decoder needs of it, no more.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace vexlin {

struct YamlNode {
  enum class Kind : std::uint8_t { Null, Scalar, Mapping, Sequence };
  Kind kind = Kind::Null;
  bool binary = false;     // a scalar tagged !!binary
  std::uint32_t line = 0;  // 1-based line where the node starts
  // Scalar: the text's place in the text store; Mapping: its entries' place in the entry store.
  // A sequence's items are not kept: nothing of the settings is a sequence.
  std::size_t first = 0, count = 0;
};

// Node ids of one mapping entry: key and value.
using YamlEntry = std::pair<std::uint32_t, std::uint32_t>;

class YamlTree {
 public:
  // The document's top node (Null for an empty stream).
  std::uint32_t root() const { return root_; }
  const YamlNode& node(std::uint32_t id) const { return nodes_[id]; }
  std::string_view text(const YamlNode& scalar) const {
    return std::string_view(texts_).substr(scalar.first, scalar.count);
  }
  std::span<const YamlEntry> entries(const YamlNode& mapping) const {
    return std::span<const YamlEntry>(entries_).subspan(mapping.first, mapping.count);
  }

 private:
  friend class YamlTreeBuilder;
  std::vector<YamlNode> nodes_;
  std::vector<YamlEntry> entries_;
  std::string texts_;
  std::uint32_t root_ = 0;
};

// Collections may nest this deep; the settings need three levels.
inline constexpr int kMaxYamlDepth = 64;

// Reads the first document of text. Anything after that document's end is not looked at. An
// alias refers to the node of the latest anchor of that name; a null node is an empty plain
// scalar or an untagged plain ~, null, Null or NULL. A syntax error, an alias to no anchor or
// nesting deeper than kMaxYamlDepth gives "yaml: line N: <what is wrong>".
Result<YamlTree> readYamlTree(std::string_view text);

}  // namespace vexlin

#include "config/decode.h"

#include <algorithm>
#include <map>
#include <optional>
#include <unordered_map>
#include <vector>

#include "base/base64.h"
#include "config/quote.h"
#include "config/yaml_tree.h"

namespace vexlin {
namespace {

using Kind = YamlNode::Kind;

const char* kindOf(const YamlNode& node) {
  switch (node.kind) {
    case Kind::Mapping:
      return "a mapping";
    case Kind::Sequence:
      return "a sequence";
    case Kind::Scalar:
      return "a scalar";
    default:
      return "nothing";
  }
}

class Decoder {
 public:
  explicit Decoder(const YamlTree& tree) : tree_(tree) {}

  // Faults with their line numbers; reported in the order of the file.
  std::vector<std::pair<std::uint32_t, std::string>> errors;

  // Token and tunnels of the top-level node.
  void top(Config& out) {
    const YamlNode& node = tree_.node(tree_.root());
    if (node.kind == Kind::Null) return;
    if (node.kind != Kind::Mapping) {
      fault(node, std::string("the settings must be a mapping, not ") + kindOf(node));
      return;
    }
    for (auto& [key, value] : fields(node)) {
      if (key == "token") text(value, "token", out.Token);
      if (key == "tunnels") tunnels(value, out.Tunnels);
    }
  }

 private:
  void fault(const YamlNode& node, const std::string& what) {
    errors.emplace_back(node.line, "line " + std::to_string(node.line) + ": " + what);
  }

  // The text of a scalar; a binary-tagged one (how bytes that are not UTF-8 are written) is
  // decoded from its Base64, or gives nothing when that is malformed.
  std::optional<std::string> scalarText(const YamlNode& node) {
    std::string_view text = tree_.text(node);
    if (!node.binary) return std::string(text);
    std::string base64;
    for (char c : text) {
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') base64 += c;
    }
    return base64Decode(base64);
  }

  // The entries of a mapping in file order, with keys as text; a key given twice is reported
  // and the later value is not used. Keys that are not text can never name a field or a tunnel.
  std::vector<std::pair<std::string, const YamlNode*>> fields(const YamlNode& map) {
    std::vector<std::pair<std::string, const YamlNode*>> out;
    std::map<std::string, std::uint32_t> seen;
    for (const YamlEntry& entry : tree_.entries(map)) {
      const YamlNode& key = tree_.node(entry.first);
      if (key.kind != Kind::Scalar) continue;
      std::optional<std::string> name = scalarText(key);
      if (!name) {
        fault(key, "a key's binary value is not valid Base64");
        continue;
      }
      auto [at, fresh] = seen.emplace(*name, key.line);
      if (!fresh) {
        fault(key, "mapping key " + quoteText(*name) + " already defined at line " +
                       std::to_string(at->second));
        continue;
      }
      out.emplace_back(std::move(*name), &tree_.node(entry.second));
    }
    return out;
  }

  void text(const YamlNode* node, const std::string& field, std::string& out) {
    if (node->kind == Kind::Null) return;
    if (node->kind != Kind::Scalar) {
      fault(*node, quoteText(field) + " must be text, not " + kindOf(*node));
      return;
    }
    std::optional<std::string> value = scalarText(*node);
    if (!value) {
      fault(*node, quoteText(field) + " has a binary value that is not valid Base64");
      return;
    }
    out = std::move(*value);
  }

  void tunnels(const YamlNode* node, std::map<std::string, Tunnel>& out) {
    if (node->kind == Kind::Null) return;
    if (node->kind != Kind::Mapping) {
      fault(*node, std::string("\"tunnels\" must be a mapping, not ") + kindOf(*node));
      return;
    }
    for (auto& [key, value] : fields(*node)) {
      if (value->kind != Kind::Null && value->kind != Kind::Mapping) {
        fault(*value, "tunnel " + quoteText(key) + " must be a mapping, not " + kindOf(*value));
        continue;
      }
      // fields() gives each key once, so an entry is never replaced and a pointer to it stays.
      Tunnel& t = out[key];
      if (value->kind == Kind::Mapping) tunnel(*value, t);
    }
  }

  // One tunnel's fields. Decoded once per node: many tunnels may be aliases of one mapping,
  // and its faults are reported once.
  void tunnel(const YamlNode& node, Tunnel& t) {
    auto [at, fresh] = decoded_.try_emplace(&node, &t);
    if (!fresh) {
      t = *at->second;
      return;
    }
    for (auto& [field, v] : fields(node)) {
      if (field == "type") text(v, field, t.Type);
      if (field == "target") text(v, field, t.Target);
      if (field == "name") text(v, field, t.Name);
      if (field == "endpoint") text(v, field, t.Endpoint);
    }
  }

  const YamlTree& tree_;
  std::unordered_map<const YamlNode*, const Tunnel*> decoded_;
};

}  // namespace

Status decodeConfig(std::string_view text, Config& config) {
  Result<YamlTree> tree = readYamlTree(text);
  if (!tree) return tree.error();
  Config decoded = config;
  Decoder decoder(*tree);
  decoder.top(decoded);
  if (!decoder.errors.empty()) {
    std::stable_sort(decoder.errors.begin(), decoder.errors.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    std::string message = "yaml: ";
    for (std::size_t i = 0; i < decoder.errors.size(); ++i) {
      if (i > 0) message += "; ";
      message += decoder.errors[i].second;
    }
    return Error(std::move(message));
  }
  config = std::move(decoded);
  return std::nullopt;
}

}  // namespace vexlin

#include "config/decode.h"

#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <map>
#include <optional>
#include <vector>

#include "base/base64.h"
#include "config/quote.h"

namespace vexlin {
namespace {

int lineOf(const YAML::Node& node) { return node.Mark().line + 1; }

const char* kindOf(const YAML::Node& node) {
  switch (node.Type()) {
    case YAML::NodeType::Map:
      return "a mapping";
    case YAML::NodeType::Sequence:
      return "a sequence";
    case YAML::NodeType::Scalar:
      return "a scalar";
    default:
      return "nothing";
  }
}

// The text of a scalar; a binary-tagged one (how bytes that are not UTF-8 are written) is
// decoded from its Base64, or gives nothing when that is malformed.
std::optional<std::string> scalarText(const YAML::Node& node) {
  if (node.Tag() != "tag:yaml.org,2002:binary") return node.Scalar();
  std::string base64;
  for (char c : node.Scalar()) {
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') base64 += c;
  }
  return base64Decode(base64);
}

class Decoder {
 public:
  // Faults with their line numbers; reported in the order of the file.
  std::vector<std::pair<int, std::string>> errors;

  // Token and tunnels of the top-level node.
  void top(const YAML::Node& node, Config& out) {
    if (node.IsNull()) return;
    if (!node.IsMap()) {
      fault(node, std::string("the settings must be a mapping, not ") + kindOf(node));
      return;
    }
    for (auto& [key, value] : fields(node)) {
      if (key == "token") text(value, "token", out.Token);
      if (key == "tunnels") tunnels(value, out.Tunnels);
    }
  }

 private:
  void fault(const YAML::Node& node, const std::string& what) {
    errors.emplace_back(lineOf(node), "line " + std::to_string(lineOf(node)) + ": " + what);
  }

  // The entries of a mapping in file order; a key given twice is reported and the later value
  // is not used.
  std::vector<std::pair<std::string, YAML::Node>> fields(const YAML::Node& map) {
    std::vector<std::pair<std::string, YAML::Node>> out;
    std::map<std::string, int> seen;
    // Each entry is a value: the iterator hands out a proxy whose members die with it.
    for (auto entry : map) {
      YAML::Node key = entry.first;
      if (!key.IsScalar()) continue;  // such a key can never name a field or a tunnel
      std::optional<std::string> name = scalarText(key);
      if (!name) {
        fault(key, "a key's binary value is not valid Base64");
        continue;
      }
      auto [at, fresh] = seen.emplace(*name, lineOf(key));
      if (!fresh) {
        fault(key, "mapping key " + quoteText(*name) + " already defined at line " +
                       std::to_string(at->second));
        continue;
      }
      out.emplace_back(std::move(*name), entry.second);
    }
    return out;
  }

  void text(const YAML::Node& node, const std::string& field, std::string& out) {
    if (node.IsNull()) return;
    if (!node.IsScalar()) {
      fault(node, quoteText(field) + " must be text, not " + kindOf(node));
      return;
    }
    std::optional<std::string> value = scalarText(node);
    if (!value) {
      fault(node, quoteText(field) + " has a binary value that is not valid Base64");
      return;
    }
    out = std::move(*value);
  }

  void tunnels(const YAML::Node& node, std::map<std::string, Tunnel>& out) {
    if (node.IsNull()) return;
    if (!node.IsMap()) {
      fault(node, std::string("\"tunnels\" must be a mapping, not ") + kindOf(node));
      return;
    }
    for (auto& [key, value] : fields(node)) {
      Tunnel tunnel;
      if (!value.IsNull() && !value.IsMap()) {
        fault(value, "tunnel " + quoteText(key) + " must be a mapping, not " + kindOf(value));
        continue;
      }
      if (value.IsMap()) {
        for (auto& [field, v] : fields(value)) {
          if (field == "type") text(v, field, tunnel.Type);
          if (field == "target") text(v, field, tunnel.Target);
          if (field == "name") text(v, field, tunnel.Name);
          if (field == "endpoint") text(v, field, tunnel.Endpoint);
        }
      }
      out[key] = std::move(tunnel);
    }
  }
};

}  // namespace

Status decodeConfig(std::string_view text, Config& config) {
  YAML::Node root;
  try {
    root = YAML::Load(std::string(text));  // the first document only
  } catch (const YAML::Exception& e) {
    if (e.mark.is_null()) return Error("yaml: " + e.msg);
    return Error("yaml: line " + std::to_string(e.mark.line + 1) + ": " + e.msg);
  }
  Config decoded = config;
  Decoder decoder;
  try {
    decoder.top(root, decoded);
  } catch (const YAML::Exception& e) {
    return Error(std::string("yaml: ") + e.what());
  }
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

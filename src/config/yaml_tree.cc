/*
 * Drives libyaml's event parser and folds its events into flat node, entry and text stores that
 * refer to each other by index. Opening a collection pushes a frame and closing it pops that
 * frame; finished nodes go through child() to the frame then on top, or become the root. Entries
 * wait in pending_ until their mapping closes. Nodes the decoder can't reach are dropped, yet
 * still reported to their parent so that keys and values stay paired.
 */
#include "config/yaml_tree.h"

#include <yaml.h>

#include <limits>
#include <optional>
#include <unordered_map>

namespace vexlin {
namespace {

// Stands for a dropped node. It can reach a frame that drops its children, but not the stored
// entries or the root, since keepChild() is true for both.
constexpr std::uint32_t kNoNode = std::numeric_limits<std::uint32_t>::max();
constexpr std::string_view kBinaryTag = "tag:yaml.org,2002:binary";

// libyaml counts lines from 0.
std::uint32_t lineOf(const yaml_mark_t& mark) { return static_cast<std::uint32_t>(mark.line + 1); }

// The 1-based line of a byte offset, counting line breaks as the reader does (\r\n, \r, \n,
// U+0085, U+2028, U+2029).
std::uint32_t lineAtOffset(std::string_view text, std::size_t offset) {
  std::uint32_t line = 1;
  text = text.substr(0, offset);
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\n') {
      ++line;
    } else if (text[i] == '\r') {
      if (i + 1 >= text.size() || text[i + 1] != '\n') ++line;
    } else if (text.substr(i, 2) == "\xC2\x85" || text.substr(i, 3) == "\xE2\x80\xA8" ||
               text.substr(i, 3) == "\xE2\x80\xA9") {
      ++line;
    }
  }
  return line;
}

Error syntaxError(const yaml_parser_t& parser, std::string_view text) {
  if (parser.error == YAML_MEMORY_ERROR) return Error("yaml: out of memory");
  // A reader error comes with a byte offset instead of a mark, so its line has to be counted from
  // the text.
  std::uint32_t line = parser.error == YAML_READER_ERROR ? lineAtOffset(text, parser.problem_offset)
                                                         : lineOf(parser.problem_mark);
  std::string problem = parser.problem ? parser.problem : "syntax error";
  return Error("yaml: line " + std::to_string(line) + ": " + problem);
}

std::string_view view(const yaml_char_t* s) {
  return s ? std::string_view(reinterpret_cast<const char*>(s)) : std::string_view();
}

bool isNull(const yaml_event_t& event) {
  const auto& s = event.data.scalar;
  if (s.style != YAML_PLAIN_SCALAR_STYLE) return false;
  std::string_view value(reinterpret_cast<const char*>(s.value), s.length);
  if (value.empty()) return true;  // a node with properties and no content, tagged or not
  // A tag keeps the word as text: !!str null is a scalar, while a bare null is not.
  return !s.tag && (value == "~" || value == "null" || value == "Null" || value == "NULL");
}

}  // namespace

// Good for one build(), which moves the tree out and resets nothing. The text is held as a view,
// so it must stay valid until build() returns.
class YamlTreeBuilder {
 public:
  explicit YamlTreeBuilder(std::string_view text) : text_(text) {}

  Result<YamlTree> build() {
    struct Parser {
      yaml_parser_t p;
      bool ready;
      Parser() : ready(yaml_parser_initialize(&p) != 0) {}
      ~Parser() {
        if (ready) yaml_parser_delete(&p);
      }
    } parser;
    if (!parser.ready) return fail("yaml: out of memory");
    yaml_parser_set_input_string(&parser.p, reinterpret_cast<const unsigned char*>(text_.data()),
                                 text_.size());
    for (;;) {
      // Freed at the end of each turn and on return, so whatever outlives the event, such as
      // scalar text or an anchor name, has to be copied out of it.
      struct Event {
        yaml_event_t e;
        ~Event() { yaml_event_delete(&e); }
      } event;
      if (!yaml_parser_parse(&parser.p, &event.e))
        return std::unexpected(syntaxError(parser.p, text_));
      switch (event.e.type) {
        case YAML_STREAM_END_EVENT:  // no document at all
          tree_.root_ = addNode({YamlNode::Kind::Null, false, 1, 0, 0});
          return std::move(tree_);
        case YAML_DOCUMENT_END_EVENT:  // the first document is all that is read
          return std::move(tree_);
        case YAML_ALIAS_EVENT:
          if (Status err = alias(event.e)) return std::unexpected(*err);
          break;
        case YAML_SCALAR_EVENT:
          scalar(event.e);
          break;
        case YAML_SEQUENCE_START_EVENT:
        case YAML_MAPPING_START_EVENT:
          if (Status err = open(event.e)) return std::unexpected(*err);
          break;
        case YAML_SEQUENCE_END_EVENT:
        case YAML_MAPPING_END_EVENT:
          close();
          break;
        default:  // stream and document start
          break;
      }
    }
  }

 private:
  // An open collection. Only what the decoder can reach is kept: the content of mappings on a
  // path of mappings from the top or from an anchored node. A sequence's items are dropped
  // unless anchored (an alias may name them).
  struct Frame {
    std::uint32_t id;  // kNoNode when not kept
    bool mapping;
    bool keepChildren;
    // Nested mappings share pending_ as a stack, each owning the part from its own start to the
    // end.
    std::size_t pendingStart;  // where this mapping's entries begin in pending_
    std::uint32_t key = kNoNode;
    bool haveKey = false;
  };

  bool keepChild(bool anchored) const {
    if (anchored || frames_.empty()) return true;
    return frames_.back().keepChildren;
  }

  std::uint32_t addNode(const YamlNode& node) {
    tree_.nodes_.push_back(node);
    return static_cast<std::uint32_t>(tree_.nodes_.size() - 1);
  }

  void anchor(const yaml_char_t* name, std::uint32_t id) {
    // A repeated name takes the newest id; aliases resolved earlier keep the node they found.
    if (name) anchors_[std::string(view(name))] = id;
  }

  // Hands a finished node (or kNoNode) to the collection that holds it.
  void child(std::uint32_t id) {
    if (frames_.empty()) {
      tree_.root_ = id;
      return;
    }
    Frame& f = frames_.back();
    if (!f.mapping) return;
    // A mapping's children arrive as key, value, key, value: the first is held in the frame and
    // the second completes the pair. Repeated keys stay separate entries, in text order.
    if (!f.haveKey) {
      f.key = id;
      f.haveKey = true;
      return;
    }
    f.haveKey = false;
    if (f.keepChildren) pending_.emplace_back(f.key, id);
  }

  Status alias(const yaml_event_t& event) {
    auto found = anchors_.find(std::string(view(event.data.alias.anchor)));
    if (found == anchors_.end()) {
      return Error("yaml: line " + std::to_string(lineOf(event.start_mark)) +
                   ": found undefined alias");
    }
    // No node is added: the target's id is used again. Nodes can thus be shared, and a mapping can
    // contain itself, as in &a {b: *a}, so a walk of the tree can't count on reaching an end.
    child(found->second);
    return std::nullopt;
  }

  void scalar(const yaml_event_t& event) {
    const auto& s = event.data.scalar;
    if (!keepChild(s.anchor != nullptr)) {
      // The parent must still hear of a dropped scalar, or its next child would be taken for the
      // wrong half of a pair.
      child(kNoNode);
      return;
    }
    YamlNode node{YamlNode::Kind::Scalar, view(s.tag) == kBinaryTag, lineOf(event.start_mark),
                  tree_.texts_.size(), s.length};
    if (isNull(event)) {
      node.kind = YamlNode::Kind::Null;
      node.count = 0;
    } else {
      tree_.texts_.append(reinterpret_cast<const char*>(s.value), s.length);
    }
    std::uint32_t id = addNode(node);
    anchor(s.anchor, id);
    child(id);
  }

  Status open(const yaml_event_t& event) {
    // Counts dropped collections too. With 64 already open, the 65th is refused.
    if (frames_.size() >= static_cast<std::size_t>(kMaxYamlDepth)) {
      return Error("yaml: line " + std::to_string(lineOf(event.start_mark)) +
                   ": collections nested deeper than " + std::to_string(kMaxYamlDepth) + " levels");
    }
    bool mapping = event.type == YAML_MAPPING_START_EVENT;
    const yaml_char_t* name =
        mapping ? event.data.mapping_start.anchor : event.data.sequence_start.anchor;
    bool keep = keepChild(name != nullptr);
    std::uint32_t id = kNoNode;
    if (keep) {
      id = addNode({mapping ? YamlNode::Kind::Mapping : YamlNode::Kind::Sequence, false,
                    lineOf(event.start_mark), 0, 0});
      // Registered before the content, so the content may name the collection itself.
      anchor(name, id);
    }
    frames_.push_back({id, mapping, keep && mapping, pending_.size()});
    return std::nullopt;
  }

  void close() {
    Frame f = frames_.back();
    frames_.pop_back();
    // Inner mappings close first, so each mapping's entries end up side by side in entries_. For
    // {c: 2, a: {b: 1}} the inner one starts at 1 in pending_ and moves out as first 0, count 1;
    // the outer one follows as first 1, count 2.
    if (f.mapping && f.keepChildren) {
      YamlNode& node = tree_.nodes_[f.id];
      node.first = tree_.entries_.size();
      node.count = pending_.size() - f.pendingStart;
      tree_.entries_.insert(tree_.entries_.end(), pending_.begin() + f.pendingStart,
                            pending_.end());
      pending_.resize(f.pendingStart);
    }
    // Comes after the pop, so the collection goes to its parent and not to itself.
    child(f.id);
  }

  std::string_view text_;
  YamlTree tree_;
  std::vector<Frame> frames_;
  std::vector<YamlEntry> pending_;
  std::unordered_map<std::string, std::uint32_t> anchors_;
};

Result<YamlTree> readYamlTree(std::string_view text) { return YamlTreeBuilder(text).build(); }

}  // namespace vexlin

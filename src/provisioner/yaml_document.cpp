#include "provisioner/yaml_document.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <sstream>
#include <unordered_set>

#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/yaml.h>

#include "common/utf8.h"

namespace velk::provisioner {

using daemon::foundation::fail_message;

namespace {

constexpr int kMaxNesting = 256;
// Aliases may repeat a document's nodes up to this many times over, up to kMaxAliasedNodes.
constexpr std::size_t kAliasRepeatFactor = 100;
constexpr std::size_t kMaxAliasedNodes = 1'000'000;
constexpr std::size_t kMaxShortKeyBytes = 100;
constexpr std::string_view kCoreTagPrefix = "tag:yaml.org,2002:";

// Texts that a YAML 1.1 reader (as the agent runtime may use) takes for a boolean, a null, a
// merge key or a number, though the core schema reads them as text.
bool ambiguous_for_older_readers(std::string_view text) {
  std::string lower(text);
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  static constexpr std::array<std::string_view, 12> kWords{"y", "n", "yes", "no", "on", "off", "true", "false", "null",
                                                           "~", "<<", "="};
  if (std::find(kWords.begin(), kWords.end(), lower) != kWords.end()) return true;
  const unsigned char first = static_cast<unsigned char>(text.front());
  const bool numeric_start = std::isdigit(first) || ((first == '+' || first == '-' || first == '.') && text.size() > 1);
  if (!numeric_start) return false;
  return std::all_of(text.begin(), text.end(), [](char c) {
    const unsigned char u = static_cast<unsigned char>(c);
    return std::isalnum(u) || c == '_' || c == '.' || c == ':' || c == '+' || c == '-';
  });
}

bool needs_quotes(const std::string& text) {
  if (text.empty()) return true;
  // Left plain, a lone carriage return reads back as a line break, and so does NEL for a
  // YAML 1.1 reader; quoted, both are written as escapes.
  if (std::any_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; }) ||
      text.find("\u0085") != std::string::npos) {
    return true;
  }
  if (resolve_plain_scalar(text).kind() != YamlValue::Kind::String) return true;
  return ambiguous_for_older_readers(text);
}

struct ParseFailure {
  std::string message;
};

std::string describe_key(const YamlValue& key) {
  switch (key.kind()) {
    case YamlValue::Kind::String: return "\"" + key.text() + "\"";
    case YamlValue::Kind::Int:
    case YamlValue::Kind::Float: return key.text();
    case YamlValue::Kind::Bool: return key.bool_value() ? "true" : "false";
    case YamlValue::Kind::Null: return "null";
    default: return "of a collection or tagged value";
  }
}

bool untagged_collection(const std::string& tag) { return tag.empty() || tag == "?" || tag == "!"; }

// Counts a stream's documents and the nodes of the first one, building nothing.
class DocumentSurvey : public YAML::EventHandler {
 public:
  std::size_t first_document_nodes = 0;

  void OnDocumentStart(const YAML::Mark&) override { ++documents_; }
  void OnDocumentEnd() override {}
  void OnNull(const YAML::Mark&, YAML::anchor_t) override { node(); }
  void OnAlias(const YAML::Mark&, YAML::anchor_t) override { node(); }
  void OnScalar(const YAML::Mark&, const std::string&, YAML::anchor_t, const std::string&) override { node(); }
  void OnSequenceStart(const YAML::Mark&, const std::string&, YAML::anchor_t, YAML::EmitterStyle::value) override {
    node();
  }
  void OnSequenceEnd() override {}
  void OnMapStart(const YAML::Mark&, const std::string&, YAML::anchor_t, YAML::EmitterStyle::value) override {
    node();
  }
  void OnMapEnd() override {}

 private:
  void node() {
    if (documents_ == 1) ++first_document_nodes;
  }
  std::size_t documents_ = 0;
};

struct StreamSurvey {
  std::size_t documents = 0;  // 0, 1 or 2 (meaning two or more)
  std::size_t first_document_nodes = 0;
};

StreamSurvey survey_stream(const std::string& text) {
  std::istringstream input(text);
  YAML::Parser parser(input);
  DocumentSurvey handler;
  StreamSurvey survey;
  // The parser never runs out of documents on some broken streams (a "," at the top level
  // gives empty ones without end), so the count stops at two.
  while (survey.documents < 2 && parser.HandleNextDocument(handler)) ++survey.documents;
  survey.first_document_nodes = handler.first_document_nodes;
  return survey;
}

// A text that two values share exactly when they are equal: kind, then length-prefixed parts.
void append_identity(std::string& out, const YamlValue& value) {
  const auto append_text = [&](const std::string& text) {
    out += std::to_string(text.size());
    out.push_back(':');
    out += text;
  };
  out.push_back(static_cast<char>('0' + static_cast<int>(value.kind())));
  switch (value.kind()) {
    case YamlValue::Kind::Null: break;
    case YamlValue::Kind::Bool: out.push_back(value.bool_value() ? 't' : 'f'); break;
    case YamlValue::Kind::Int:
    case YamlValue::Kind::Float:
    case YamlValue::Kind::String: append_text(value.text()); break;
    case YamlValue::Kind::Sequence:
      out += std::to_string(value.items().size()) + ":";
      for (const auto& item : value.items()) append_identity(out, item);
      break;
    case YamlValue::Kind::Mapping:
      out += std::to_string(value.entries().size()) + ":";
      for (const auto& entry : value.entries()) {
        append_identity(out, entry.key);
        append_identity(out, entry.value);
      }
      break;
    case YamlValue::Kind::Tagged:
      append_text(value.text());
      append_identity(out, value.items().front());
      break;
  }
}

// The scalar's text. The reader gives the escapes "\N" and "\_" as the bare bytes 0x85 and 0xA0
// rather than as UTF-8; those get their two-byte form back.
std::string scalar_text(const YAML::Node& node) {
  const std::string& raw = node.Scalar();
  if (common::is_valid_utf8(raw)) return raw;
  std::string out;
  out.reserve(raw.size() + 8);
  for (std::size_t i = 0; i < raw.size();) {
    const common::Utf8SequenceScan scan = common::scan_utf8_sequence(raw, i);
    if (scan.complete) {
      out.append(raw, i, scan.valid_bytes);
      i += scan.valid_bytes;
      continue;
    }
    const unsigned char byte = static_cast<unsigned char>(raw[i]);
    if (byte == 0x85 || byte == 0xA0) out.push_back('\xC2');
    out.push_back(raw[i]);
    ++i;
  }
  return out;
}

YamlValue convert(const YAML::Node& node, int depth, std::size_t& nodes_left) {
  if (depth > kMaxNesting) throw ParseFailure{"recursion limit exceeded"};
  if (nodes_left == 0) throw ParseFailure{"repetition limit exceeded"};
  --nodes_left;
  const std::string& tag = node.Tag();
  switch (node.Type()) {
    case YAML::NodeType::Scalar:
      if (tag == "?") return resolve_plain_scalar(node.Scalar());
      if (tag == "!") return YamlValue::string(scalar_text(node));
      return YamlValue::tagged(tag, YamlValue::string(scalar_text(node)));
    case YAML::NodeType::Sequence: {
      std::vector<YamlValue> items;
      for (const auto& item : node) items.push_back(convert(item, depth + 1, nodes_left));
      YamlValue sequence = YamlValue::sequence(std::move(items));
      return untagged_collection(tag) ? sequence : YamlValue::tagged(tag, std::move(sequence));
    }
    case YAML::NodeType::Map: {
      std::vector<YamlEntry> entries;
      std::unordered_set<std::string> keys;  // identities: a big mapping is checked in linear time
      for (auto it = node.begin(); it != node.end(); ++it) {
        YamlValue key = convert(it->first, depth + 1, nodes_left);
        std::string identity;
        append_identity(identity, key);
        if (!keys.insert(std::move(identity)).second) {
          const YAML::Mark mark = it->first.Mark();
          throw ParseFailure{"duplicate entry with key " + describe_key(key) + " at line " +
                             std::to_string(mark.line + 1) + " column " + std::to_string(mark.column + 1)};
        }
        entries.push_back(YamlEntry{std::move(key), convert(it->second, depth + 1, nodes_left)});
      }
      YamlValue mapping = YamlValue::mapping(std::move(entries));
      return untagged_collection(tag) ? mapping : YamlValue::tagged(tag, std::move(mapping));
    }
    default: return YamlValue::null();
  }
}

void emit_tag(YAML::Emitter& out, const std::string& tag) {
  // "!!" needs a suffix; the reader gives the bare prefix for a "!" at the very end of a text.
  if (tag.starts_with(kCoreTagPrefix) && tag.size() > kCoreTagPrefix.size()) {
    out << YAML::SecondaryTag(tag.substr(kCoreTagPrefix.size()));
  } else if (tag.starts_with("!")) {
    out << YAML::LocalTag(tag.substr(1));
  } else {
    out << YAML::VerbatimTag(tag);
  }
}

void emit(YAML::Emitter& out, const YamlValue& value) {
  switch (value.kind()) {
    case YamlValue::Kind::Null: out << YAML::Null; break;
    case YamlValue::Kind::Bool: out << std::string(value.bool_value() ? "true" : "false"); break;
    case YamlValue::Kind::Int:
    case YamlValue::Kind::Float: out << value.text(); break;
    case YamlValue::Kind::String:
      if (needs_quotes(value.text())) out << YAML::DoubleQuoted;
      out << value.text();
      break;
    case YamlValue::Kind::Sequence:
      out << YAML::BeginSeq;
      for (const auto& item : value.items()) emit(out, item);
      out << YAML::EndSeq;
      break;
    case YamlValue::Kind::Mapping:
      out << YAML::BeginMap;
      for (const auto& entry : value.entries()) {
        out << YAML::Key;
        // The writer leaves the "? " out before a tagged collection key unless told, and a key
        // without it may take at most 1024 characters (an escape takes up to ten per byte).
        const YamlValue& key = entry.key.untagged();
        if (key.is_sequence() || key.is_mapping() || entry.key.text().size() + key.text().size() > kMaxShortKeyBytes) {
          out << YAML::LongKey;
        }
        emit(out, entry.key);
        out << YAML::Value;
        emit(out, entry.value);
      }
      out << YAML::EndMap;
      break;
    case YamlValue::Kind::Tagged: {
      emit_tag(out, value.text());
      const YamlValue& inner = value.items().front();
      // A tagged scalar always reads back as text, so quoting only needs to keep it a scalar.
      if (inner.kind() == YamlValue::Kind::String) {
        if (inner.text().empty() || needs_quotes(inner.text())) out << YAML::DoubleQuoted;
        out << inner.text();
      } else {
        emit(out, inner);
      }
      break;
    }
  }
}

}  // namespace

daemon::foundation::Result<YamlValue> parse_yaml_document(std::string_view text) {
  // The reader turns text around a NUL into other bytes, not always valid UTF-8.
  if (const std::size_t nul = text.find('\0'); nul != std::string_view::npos) {
    const std::string_view before = text.substr(0, nul);
    const std::size_t line_start = before.rfind('\n') == std::string_view::npos ? 0 : before.rfind('\n') + 1;
    return fail_message("NUL characters are not allowed at line " +
                        std::to_string(std::count(before.begin(), before.end(), '\n') + 1) + " column " +
                        std::to_string(nul - line_start + 1));
  }
  try {
    const std::string input(text);
    const StreamSurvey survey = survey_stream(input);
    if (survey.documents > 1) {
      return fail_message("deserializing from YAML containing more than one document is not supported");
    }
    if (survey.documents == 0) return YamlValue::null();
    // Aliases share nodes in the parsed document but are copied out here.
    std::size_t nodes_left = std::max(survey.first_document_nodes,
                                      std::min(survey.first_document_nodes * kAliasRepeatFactor, kMaxAliasedNodes));
    return convert(YAML::Load(input), 0, nodes_left);
  } catch (const ParseFailure& failure) {
    return fail_message(failure.message);
  } catch (const YAML::Exception& error) {
    return fail_message(error.what());
  }
}

daemon::foundation::Result<std::string> emit_yaml_document(const YamlValue& value) {
  YAML::Emitter out;
  try {
    emit(out, value);
  } catch (const YAML::Exception& error) {
    return fail_message(error.what());
  }
  if (!out.good()) return fail_message(out.GetLastError());
  std::string text = out.c_str();
  text += "\n";
  return text;
}

}  // namespace velk::provisioner

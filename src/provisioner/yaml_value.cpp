#include "provisioner/yaml_value.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>

#include <yaml-cpp/yaml.h>

namespace velk::provisioner {

namespace {

constexpr int kMaxNesting = 256;
constexpr std::string_view kCoreTagPrefix = "tag:yaml.org,2002:";

bool all_of(std::string_view text, int (*predicate)(int)) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [&](char c) { return predicate(static_cast<unsigned char>(c)) != 0; });
}

int is_octal_digit(int c) { return c >= '0' && c <= '7'; }

std::string canonical_float(double value) {
  if (std::isnan(value)) return ".nan";
  if (std::isinf(value)) return value < 0 ? "-.inf" : ".inf";
  std::array<char, 64> buffer{};
  auto [end, error] = std::to_chars(buffer.data(), buffer.data() + buffer.size(), value);
  std::string text(buffer.data(), end);
  if (text.find_first_of(".e") == std::string::npos) text += ".0";
  return text;
}

// [-+]?[0-9]+ in range of a 64-bit integer (unsigned for positives) as decimal text.
std::optional<std::string> decimal_integer(std::string_view text) {
  bool negative = false;
  std::string_view digits = text;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  if (!all_of(digits, ::isdigit)) return std::nullopt;
  std::uint64_t magnitude = 0;
  auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
  if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  if (!negative) return std::to_string(magnitude);
  if (magnitude > static_cast<std::uint64_t>(INT64_MAX) + 1) return std::nullopt;
  if (magnitude == 0) return std::string("0");
  return "-" + std::to_string(magnitude);
}

std::optional<std::string> prefixed_integer(std::string_view text, std::string_view prefix, int base,
                                            int (*digit)(int)) {
  if (!text.starts_with(prefix)) return std::nullopt;
  const std::string_view digits = text.substr(prefix.size());
  if (!all_of(digits, digit)) return std::nullopt;
  std::uint64_t value = 0;
  auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value, base);
  if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return std::to_string(value);
}

// [-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?
bool is_core_float_syntax(std::string_view text) {
  std::size_t i = 0;
  const auto digits_from = [&](std::size_t at) {
    std::size_t n = 0;
    while (at + n < text.size() && std::isdigit(static_cast<unsigned char>(text[at + n]))) ++n;
    return n;
  };
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
  const std::size_t whole = digits_from(i);
  i += whole;
  if (i < text.size() && text[i] == '.') {
    ++i;
    const std::size_t fraction = digits_from(i);
    if (whole == 0 && fraction == 0) return false;
    i += fraction;
  } else if (whole == 0) {
    return false;
  }
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    const std::size_t exponent = digits_from(i);
    if (exponent == 0) return false;
    i += exponent;
  }
  return i == text.size();
}

std::optional<double> core_float(std::string_view text) {
  std::string_view unsigned_part = text;
  bool negative = false;
  if (!unsigned_part.empty() && (unsigned_part.front() == '+' || unsigned_part.front() == '-')) {
    negative = unsigned_part.front() == '-';
    unsigned_part.remove_prefix(1);
  }
  if (unsigned_part == ".inf" || unsigned_part == ".Inf" || unsigned_part == ".INF") {
    return negative ? -HUGE_VAL : HUGE_VAL;
  }
  if (text == ".nan" || text == ".NaN" || text == ".NAN") return std::nan("");
  if (!is_core_float_syntax(text)) return std::nullopt;
  return std::strtod(std::string(text).c_str(), nullptr);
}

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

YamlValue convert(const YAML::Node& node, int depth) {
  if (depth > kMaxNesting) throw ParseFailure{"recursion limit exceeded"};
  const std::string& tag = node.Tag();
  switch (node.Type()) {
    case YAML::NodeType::Scalar:
      if (tag == "?") return resolve_plain_scalar(node.Scalar());
      if (tag == "!") return YamlValue::string(node.Scalar());
      return YamlValue::tagged(tag, YamlValue::string(node.Scalar()));
    case YAML::NodeType::Sequence: {
      std::vector<YamlValue> items;
      for (const auto& item : node) items.push_back(convert(item, depth + 1));
      YamlValue sequence = YamlValue::sequence(std::move(items));
      return untagged_collection(tag) ? sequence : YamlValue::tagged(tag, std::move(sequence));
    }
    case YAML::NodeType::Map: {
      std::vector<YamlEntry> entries;
      for (auto it = node.begin(); it != node.end(); ++it) {
        YamlValue key = convert(it->first, depth + 1);
        if (std::any_of(entries.begin(), entries.end(), [&](const YamlEntry& e) { return e.key == key; })) {
          const YAML::Mark mark = it->first.Mark();
          throw ParseFailure{"duplicate entry with key " + describe_key(key) + " at line " +
                             std::to_string(mark.line + 1) + " column " + std::to_string(mark.column + 1)};
        }
        entries.push_back(YamlEntry{std::move(key), convert(it->second, depth + 1)});
      }
      YamlValue mapping = YamlValue::mapping(std::move(entries));
      return untagged_collection(tag) ? mapping : YamlValue::tagged(tag, std::move(mapping));
    }
    default: return YamlValue::null();
  }
}

void emit_tag(YAML::Emitter& out, const std::string& tag) {
  if (tag.starts_with(kCoreTagPrefix)) {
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

YamlValue YamlValue::boolean(bool value) {
  YamlValue v;
  v.kind_ = Kind::Bool;
  v.bool_ = value;
  return v;
}

YamlValue YamlValue::integer(std::string canonical_text) {
  YamlValue v;
  v.kind_ = Kind::Int;
  v.text_ = std::move(canonical_text);
  return v;
}

YamlValue YamlValue::floating(std::string canonical_text) {
  YamlValue v;
  v.kind_ = Kind::Float;
  v.text_ = std::move(canonical_text);
  return v;
}

YamlValue YamlValue::string(std::string text) {
  YamlValue v;
  v.kind_ = Kind::String;
  v.text_ = std::move(text);
  return v;
}

YamlValue YamlValue::sequence(std::vector<YamlValue> items) {
  YamlValue v;
  v.kind_ = Kind::Sequence;
  v.items_ = std::move(items);
  return v;
}

YamlValue YamlValue::mapping(std::vector<YamlEntry> entries) {
  YamlValue v;
  v.kind_ = Kind::Mapping;
  v.entries_ = std::move(entries);
  return v;
}

YamlValue YamlValue::tagged(std::string tag, YamlValue inner) {
  YamlValue v;
  v.kind_ = Kind::Tagged;
  v.text_ = std::move(tag);
  v.items_.push_back(std::move(inner));
  return v;
}

const YamlValue& YamlValue::untagged() const {
  const YamlValue* current = this;
  while (current->kind_ == Kind::Tagged) current = &current->items_.front();
  return *current;
}

YamlValue& YamlValue::untagged() {
  return const_cast<YamlValue&>(static_cast<const YamlValue*>(this)->untagged());
}

const YamlValue* YamlValue::find(std::string_view key) const {
  if (kind_ != Kind::Mapping) return nullptr;
  for (const auto& entry : entries_) {
    if (entry.key.kind_ == Kind::String && entry.key.text_ == key) return &entry.value;
  }
  return nullptr;
}

YamlValue* YamlValue::find(std::string_view key) {
  return const_cast<YamlValue*>(static_cast<const YamlValue*>(this)->find(key));
}

void YamlValue::set(std::string_view key, YamlValue value) {
  if (YamlValue* present = find(key)) {
    *present = std::move(value);
    return;
  }
  entries_.push_back(YamlEntry{string(std::string(key)), std::move(value)});
}

void YamlValue::remove(std::string_view key) {
  for (std::size_t i = 0; i < entries_.size(); ++i) {
    const YamlValue& k = entries_[i].key;
    if (k.kind_ != Kind::String || k.text_ != key) continue;
    if (i + 1 != entries_.size()) entries_[i] = std::move(entries_.back());
    entries_.pop_back();
    return;
  }
}

bool YamlValue::operator==(const YamlValue& other) const {
  if (kind_ != other.kind_) return false;
  switch (kind_) {
    case Kind::Null: return true;
    case Kind::Bool: return bool_ == other.bool_;
    case Kind::Int:
    case Kind::Float:
    case Kind::String: return text_ == other.text_;
    case Kind::Sequence: return items_ == other.items_;
    case Kind::Mapping: return entries_ == other.entries_;
    case Kind::Tagged: return text_ == other.text_ && items_ == other.items_;
  }
  return false;
}

YamlValue resolve_plain_scalar(std::string_view text) {
  if (text.empty() || text == "~" || text == "null" || text == "Null" || text == "NULL") return YamlValue::null();
  if (text == "true" || text == "True" || text == "TRUE") return YamlValue::boolean(true);
  if (text == "false" || text == "False" || text == "FALSE") return YamlValue::boolean(false);
  if (auto decimal = decimal_integer(text)) return YamlValue::integer(*decimal);
  if (auto octal = prefixed_integer(text, "0o", 8, is_octal_digit)) return YamlValue::integer(*octal);
  if (auto hex = prefixed_integer(text, "0x", 16, ::isxdigit)) return YamlValue::integer(*hex);
  if (auto number = core_float(text)) return YamlValue::floating(canonical_float(*number));
  return YamlValue::string(std::string(text));
}

std::expected<YamlValue, std::string> parse_yaml_document(std::string_view text) {
  try {
    const std::vector<YAML::Node> documents = YAML::LoadAll(std::string(text));
    if (documents.size() > 1) {
      return std::unexpected(std::string("deserializing from YAML containing more than one document is not supported"));
    }
    if (documents.empty()) return YamlValue::null();
    return convert(documents.front(), 0);
  } catch (const ParseFailure& failure) {
    return std::unexpected(failure.message);
  } catch (const YAML::Exception& error) {
    return std::unexpected(std::string(error.what()));
  }
}

std::expected<std::string, std::string> emit_yaml_document(const YamlValue& value) {
  YAML::Emitter out;
  try {
    emit(out, value);
  } catch (const YAML::Exception& error) {
    return std::unexpected(std::string(error.what()));
  }
  if (!out.good()) return std::unexpected(out.GetLastError());
  std::string text = out.c_str();
  text += "\n";
  return text;
}

}  // namespace velk::provisioner

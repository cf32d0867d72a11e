#pragma once
// A YAML value tree for editing configuration files: mappings keep their key order, plain
// scalars are resolved by the YAML 1.2 core schema, explicit tags are kept, and writing quotes
// every text that a reader could take for something else, so a written document reads back as
// the same tree.

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velk::provisioner {

struct YamlEntry;

class YamlValue {
 public:
  enum class Kind { Null, Bool, Int, Float, String, Sequence, Mapping, Tagged };

  YamlValue() = default;
  static YamlValue null();
  static YamlValue boolean(bool value);
  // A number from its canonical text ("42", "-7", "1.5", ".inf", ".nan").
  static YamlValue integer(std::string canonical_text);
  static YamlValue floating(std::string canonical_text);
  static YamlValue string(std::string text);
  static YamlValue sequence();
  static YamlValue sequence(std::vector<YamlValue> items);
  static YamlValue mapping();
  static YamlValue mapping(std::vector<YamlEntry> entries);
  static YamlValue tagged(std::string tag, YamlValue inner);

  Kind kind() const { return kind_; }
  bool is_mapping() const { return kind_ == Kind::Mapping; }
  bool is_sequence() const { return kind_ == Kind::Sequence; }
  // The text of a string, the canonical text of a number, the tag of a tagged value.
  const std::string& text() const { return text_; }
  bool bool_value() const { return bool_; }
  const std::vector<YamlValue>& items() const { return items_; }
  std::vector<YamlValue>& items() { return items_; }
  const std::vector<YamlEntry>& entries() const { return entries_; }
  std::vector<YamlEntry>& entries() { return entries_; }
  // The value behind any number of tags.
  const YamlValue& untagged() const;
  YamlValue& untagged();

  // Mapping operations; keys are looked up and written as YAML strings.
  const YamlValue* find(std::string_view key) const;
  YamlValue* find(std::string_view key);
  // A present key keeps its place and gets the value; a new key goes after the last one.
  void set(std::string_view key, YamlValue value);
  // The last key moves into the removed key's place. An absent key changes nothing.
  void remove(std::string_view key);

  bool operator==(const YamlValue& other) const;

 private:
  Kind kind_ = Kind::Null;
  bool bool_ = false;
  std::string text_;
  std::vector<YamlValue> items_;  // sequence items; the inner value of a tagged value
  std::vector<YamlEntry> entries_;
};

struct YamlEntry {
  YamlValue key;
  YamlValue value;
  bool operator==(const YamlEntry&) const = default;
};

// Anything that makes a YamlValue needs YamlEntry complete (clang checks inside the class too).
inline YamlValue YamlValue::null() { return YamlValue(); }

// The resolution of an untagged plain scalar: null, bool, int, float or string.
YamlValue resolve_plain_scalar(std::string_view text);

}  // namespace velk::provisioner

#include "provisioner/yaml_value.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>

namespace velk::provisioner {

namespace {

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

YamlValue YamlValue::sequence() { return sequence(std::vector<YamlValue>{}); }

YamlValue YamlValue::mapping() { return mapping(std::vector<YamlEntry>{}); }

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

}  // namespace velk::provisioner

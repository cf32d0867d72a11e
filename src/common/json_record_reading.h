#pragma once
// The reading of JSON records (json_record.h) from text: the reader's interface and the templates
// that read each kind of type with it (the reader itself is json_reader.cpp); include
// json_record.h, not this file.

#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include "common/json_record.h"
#include "common/json_record_fields.h"
#include "common/json_record_writing.h"  // dump_compact, which from_value of an ordered value reads

namespace velk::common::json {

namespace detail {

// Thrown inside the reader, turned into Error at the API boundary.
struct ReadFailure {
  Error error;
};

struct Number {
  enum Kind : std::uint8_t { U64, I64, F64 } kind = U64;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double f = 0;
};

// What a reader expected, for "invalid type: ..., expected <prefix><name>".
struct Expect {
  std::string_view prefix;
  std::string_view name = {};
};

// Pull reader over one text with serde_json's error texts and positions: an error reported
// by fail() sits at the last byte consumed, one reported by fail_peek() at the next byte.
class Reader {
 public:
  // Without positions the text is a dumped generic value (from_value), with its error texts.
  Reader(std::string_view text, bool with_positions) : text_(text), positions_(with_positions) {}

  std::size_t offset() const { return pos_; }
  int peek();  // skips whitespace; next byte or -1 at the end

  [[noreturn]] void fail(std::string_view message) const;
  [[noreturn]] void fail_peek(std::string_view message) const;
  // Reads (where serde does) the value that is there and fails with "invalid type: ...".
  [[noreturn]] void invalid_type(Expect expected);
  [[noreturn]] void invalid_int(const Number& n, std::string_view type_name);

  bool take_null();  // consumes a null when one is next
  bool read_bool();
  Number read_number(Expect expected);
  std::string_view read_string(Expect expected);  // valid until the next read

  void begin_object(Expect expected);
  bool next_key(bool& first, std::string_view& key);  // false once the closing brace is consumed
  void colon();
  void begin_array(Expect expected);
  bool next_element(bool& first);  // false once the closing bracket is consumed
  // After the last field of a record in array form: the closing bracket, or the error for more
  // elements ("trailing characters" in text, serde's invalid length when decoding a value).
  void end_record_array(std::size_t fields);

  void skip_value();
  void read_value(Value& out);
  void read_value(Ordered& out);
  void finish();  // only whitespace may follow

  // A text the caller owns and gives up (parse_record_taking): one string value of at least
  // `at_least` bytes that stands in it unescaped, outside any list or map, takes the text's own
  // buffer when the whole read succeeds, instead of a copy of its bytes.
  void offer_text(std::string* owner, std::size_t at_least) {
    owner_ = owner;
    take_at_least_ = at_least;
  }
  // True when `out` is to get the text (and is left empty until settle()).
  bool take_over(std::string& out, std::string_view value);
  void settle();  // after the whole read: the text goes to its string
  // Strings inside a list or a map are moved about as it grows: none of them takes the text.
  void enter_container() { ++containers_; }
  void leave_container() { --containers_; }

 private:
  template <class J, bool Build>
  void parse_any(J* out);
  Number parse_number();
  std::string_view parse_string();
  void parse_ident(std::string_view rest);
  void enter();
  [[noreturn]] void fail_at(std::size_t index, std::string_view message) const;

  std::string_view text_;
  std::size_t pos_ = 0;
  bool positions_;
  int depth_left_ = 128;
  std::string scratch_;
  std::string* owner_ = nullptr;
  std::size_t take_at_least_ = 0;
  int containers_ = 0;
  std::string* taker_ = nullptr;
  std::size_t taken_at_ = 0;
  std::size_t taken_size_ = 0;
};

std::string unknown_variant_message(std::string_view got, const std::string_view* names, std::size_t count);

template <class I>
constexpr std::string_view int_name() {
  constexpr bool s = std::is_signed_v<I>;
  switch (sizeof(I)) {
    case 1: return s ? "i8" : "u8";
    case 2: return s ? "i16" : "u16";
    case 4: return s ? "i32" : "u32";
    default: return s ? "i64" : "u64";
  }
}

template <class E>
constexpr Expect enum_expect() {
  if constexpr (requires { Enum<E>::name; })
    return {"enum ", Enum<E>::name};
  else
    return {"a string"};
}

template <class T>
void read_into(Reader& r, T& out);

template <class T>
constexpr bool objects_only() {
  if constexpr (requires { Record<T>::objects_only; })
    return Record<T>::objects_only;
  else
    return false;
}

// The array form: values in declared field order; fields that are not required may be left out
// at the end, a missing required one fails with its index.
template <class T>
void read_record_array(Reader& r, T& out) {
  constexpr auto& fields = record_fields<T>;
  constexpr std::size_t n = std::tuple_size_v<std::remove_cvref_t<decltype(fields)>>;
  r.begin_array({"struct ", Record<T>::name});
  bool first = true;
  bool ended = false;
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    auto one = [&](const auto& f, std::size_t index) {
      if (!ended && r.next_element(first)) {
        read_into(r, out.*(f.member));
        return;
      }
      ended = true;
      if (needed_in_array(std::remove_cvref_t<decltype(f)>::kind))
        r.fail("invalid length " + std::to_string(index) + ", expected struct " + std::string(Record<T>::name) +
               " with " + std::to_string(n) + (n == 1 ? " element" : " elements"));
    };
    (one(std::get<I>(fields), I), ...);
  }(std::make_index_sequence<n>{});
  if (!ended) r.end_record_array(n);
}

template <class T>
void read_record(Reader& r, T& out) {
  constexpr auto& fields = record_fields<T>;
  constexpr std::size_t n = std::tuple_size_v<std::remove_cvref_t<decltype(fields)>>;
  if constexpr (!objects_only<T>()) {
    if (r.peek() == '[') {
      read_record_array(r, out);
      return;
    }
  }
  r.begin_object({"struct ", Record<T>::name});
  std::array<bool, n> seen{};
  bool first = true;
  std::string_view key;
  while (r.next_key(first, key)) {
    std::size_t index = n;
    [&]<std::size_t... I>(std::index_sequence<I...>) {
      (void)((std::get<I>(fields).key == key ? (index = I, true) : false) || ...);
    }(std::make_index_sequence<n>{});
    if (index == n) {
      r.colon();
      if constexpr (KeepsUnknownKeys<T>) {
        Value& kept = out.*(Record<T>::kept_keys);
        if (!kept.is_object()) kept = Value::object();
        Value value;
        r.read_value(value);
        kept[std::string(key)] = std::move(value);
      } else {
        r.skip_value();
      }
      continue;
    }
    if (seen[index]) r.fail("duplicate field `" + std::string(key) + "`");
    seen[index] = true;
    r.colon();
    [&]<std::size_t... I>(std::index_sequence<I...>) {
      (void)((I == index ? (read_into(r, out.*(std::get<I>(fields).member)), true) : false) || ...);
    }(std::make_index_sequence<n>{});
  }
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    auto check = [&](const auto& f, bool present) {
      if (!present && std::remove_cvref_t<decltype(f)>::kind == FieldKind::Required)
        r.fail("missing field `" + std::string(f.key) + "`");
    };
    (check(std::get<I>(fields), seen[I]), ...);
  }(std::make_index_sequence<n>{});
}

template <class T>
void read_into(Reader& r, T& out) {
  if constexpr (HasCodec<T>) {
    Value v;
    r.read_value(v);
    auto res = Codec<T>::read(v);
    if (!res) r.fail(res.error().text);
    out = std::move(*res);
  } else if constexpr (std::is_same_v<T, bool>) {
    out = r.read_bool();
  } else if constexpr (std::is_integral_v<T>) {
    Number n = r.read_number({int_name<T>()});
    using L = std::numeric_limits<T>;
    if (n.kind == Number::U64) {
      if (n.u <= static_cast<std::uint64_t>(L::max())) {
        out = static_cast<T>(n.u);
        return;
      }
    } else if (n.kind == Number::I64) {
      if constexpr (std::is_signed_v<T>) {
        if (n.i >= static_cast<std::int64_t>(L::min())) {
          out = static_cast<T>(n.i);
          return;
        }
      }
    }
    r.invalid_int(n, int_name<T>());
  } else if constexpr (std::is_floating_point_v<T>) {
    Number n = r.read_number({sizeof(T) == 4 ? "f32" : "f64"});
    out = static_cast<T>(n.kind == Number::F64 ? n.f : n.kind == Number::U64 ? static_cast<double>(n.u)
                                                                               : static_cast<double>(n.i));
  } else if constexpr (std::is_same_v<T, std::string>) {
    const std::string_view value = r.read_string({"a string"});
    if (!r.take_over(out, value)) out.assign(value);
  } else if constexpr (is_optional<T>::value) {
    if (r.take_null()) {
      out.reset();
    } else {
      if (!out) out.emplace();
      read_into(r, *out);
    }
  } else if constexpr (is_vector<T>::value) {
    using U = typename T::value_type;
    r.begin_array({"a sequence"});
    out.clear();
    bool first = true;
    r.enter_container();
    while (r.next_element(first)) {
      if constexpr (std::is_same_v<U, bool>) {
        bool b = false;
        read_into(r, b);
        out.push_back(b);
      } else {
        read_into(r, out.emplace_back());
      }
    }
    r.leave_container();
  } else if constexpr (is_string_map<T>::value) {
    r.begin_object({"a map"});
    out.clear();
    bool first = true;
    std::string_view key;
    std::string k;
    r.enter_container();
    while (r.next_key(first, key)) {
      k.assign(key);
      r.colon();
      typename T::mapped_type v{};
      read_into(r, v);
      out.insert_or_assign(k, std::move(v));  // a repeated key keeps its last value
    }
    r.leave_container();
  } else if constexpr (std::is_same_v<T, Value> || std::is_same_v<T, Ordered>) {
    r.read_value(out);
  } else if constexpr (IsEnum<T>) {
    if (r.peek() != '"') r.invalid_type(enum_expect<T>());
    std::string_view s = r.read_string({"a string"});
    for (const auto& [value, name] : Enum<T>::values) {
      if (name == s) {
        out = value;
        return;
      }
    }
    std::array<std::string_view, std::size(Enum<T>::values)> names{};
    for (std::size_t i = 0; i < names.size(); ++i) names[i] = Enum<T>::values[i].second;
    r.fail(unknown_variant_message(s, names.data(), names.size()));
  } else if constexpr (IsRecord<T>) {
    read_record(r, out);
  } else {
    static_assert(sizeof(T) == 0, "type has no JSON form: declare Record<T>, Enum<T> or Codec<T>");
  }
}

std::string dump_compact_value(const Value& v);  // for from_value

template <class T>
Expected<T> read_text(std::string_view text, bool positions, std::size_t* consumed, std::string* owner = nullptr,
                      std::size_t take_at_least = 0) {
  Reader r(text, positions);
  if (owner) r.offer_text(owner, take_at_least);
  try {
    T out{};
    read_into(r, out);
    if (consumed)
      *consumed = r.offset();
    else
      r.finish();
    r.settle();
    return out;
  } catch (ReadFailure& f) {
    return std::unexpected(std::move(f.error));
  }
}

}  // namespace detail

// Generic JSON text; same strictness and error texts as records.
Expected<Value> parse_value(std::string_view text);
Expected<Ordered> parse_ordered(std::string_view text);

// The string value of `key` in the object that `text` starts with, when it stands whole among
// the keys read before the text ends or stops being JSON: `text` may be the head of an answer cut
// off at a cap. None when the key is not found there or its value is no string.
std::optional<std::string> leading_string_field(std::string_view text, std::string_view key);

// One whole text as T: whitespace may surround the value, nothing else.
template <class T>
Expected<T> parse_record(std::string_view text) {
  return detail::read_text<T>(text, true, nullptr);
}

// The same for `text` lying in `owner`, which the caller gives up: after a successful read one
// long string value (at least `at_least` bytes, unescaped, not inside a list or a map) holds
// the owner's buffer rather than a copy of its bytes, and `owner` is empty. For answers of
// megabytes, whose one large text a copy would cost as much again. A failed read leaves
// `owner` as it was.
template <class T>
Expected<T> parse_record_taking(std::string& owner, std::string_view text, std::size_t at_least = 1024 * 1024) {
  return detail::read_text<T>(text, true, nullptr, &owner, at_least);
}

// One value at the start of text; `consumed` gets the bytes read up to the end of the value.
template <class T>
Expected<T> parse_record_prefix(std::string_view text, std::size_t& consumed) {
  return detail::read_text<T>(text, true, &consumed);
}

// Decodes a generic value with the same rules as text (its errors carry no position).
template <class T>
Expected<T> from_value(const Value& v) {
  return detail::read_text<T>(detail::dump_compact_value(v), false, nullptr);
}
template <class T>
Expected<T> from_value(const Ordered& v) {
  return detail::read_text<T>(dump_compact(v), false, nullptr);
}

}  // namespace velk::common::json

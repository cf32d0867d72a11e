#pragma once
// Templates behind json_record.h; include json_record.h, not this file.

#include <array>
#include <concepts>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/json_record.h"

namespace velk::common::json {

enum class FieldKind { Required, Optional, Nullable, Defaulted, OmitEmpty, ListedOptional, ListedNullable };

// Whether the array form must hold the field's element.
constexpr bool needed_in_array(FieldKind kind) {
  return kind == FieldKind::Required || kind == FieldKind::ListedOptional || kind == FieldKind::ListedNullable;
}
// Whether the writer leaves out a field that holds none.
constexpr bool omitted_when_none(FieldKind kind) {
  return kind == FieldKind::Optional || kind == FieldKind::ListedOptional;
}

template <FieldKind K, class C, class M>
struct Field {
  static constexpr FieldKind kind = K;
  using member_type = M;
  std::string_view key;
  M C::*member;
};

namespace detail {
template <class T>
struct is_optional : std::false_type {};
template <class U>
struct is_optional<std::optional<U>> : std::true_type {};
template <class T>
struct is_vector : std::false_type {};
template <class U, class A>
struct is_vector<std::vector<U, A>> : std::true_type {};
template <class T>
struct is_string_map : std::false_type {};
template <class U, class C, class A>
struct is_string_map<std::map<std::string, U, C, A>> : std::true_type {};
}  // namespace detail

namespace field {
template <class C, class M>
constexpr Field<FieldKind::Required, C, M> required(std::string_view key, M C::*member) {
  return {key, member};
}
template <class C, class M>
constexpr Field<FieldKind::Optional, C, M> optional(std::string_view key, M C::*member) {
  static_assert(detail::is_optional<M>::value, "optional fields need a std::optional member");
  return {key, member};
}
template <class C, class M>
constexpr Field<FieldKind::Nullable, C, M> nullable(std::string_view key, M C::*member) {
  static_assert(detail::is_optional<M>::value, "nullable fields need a std::optional member");
  return {key, member};
}
template <class C, class M>
constexpr Field<FieldKind::ListedOptional, C, M> listed_optional(std::string_view key, M C::*member) {
  static_assert(detail::is_optional<M>::value, "listed_optional fields need a std::optional member");
  return {key, member};
}
template <class C, class M>
constexpr Field<FieldKind::ListedNullable, C, M> listed_nullable(std::string_view key, M C::*member) {
  static_assert(detail::is_optional<M>::value, "listed_nullable fields need a std::optional member");
  return {key, member};
}
template <class C, class M>
constexpr Field<FieldKind::Defaulted, C, M> defaulted(std::string_view key, M C::*member) {
  return {key, member};
}
template <class C, class M>
constexpr Field<FieldKind::OmitEmpty, C, M> omit_empty(std::string_view key, M C::*member) {
  static_assert(requires(const M& m) { m.empty(); }, "omit_empty fields need a member with empty()");
  return {key, member};
}
}  // namespace field

template <class T>
concept IsRecord = requires {
  { Record<T>::name } -> std::convertible_to<std::string_view>;
  Record<T>::fields();
};

template <class T>
concept IsEnum = std::is_enum_v<T> && requires { Enum<T>::values; };

template <class T>
concept HasCodec = requires(const Value& v, const T& t) {
  { Codec<T>::read(v) } -> std::same_as<Expected<T>>;
  { Codec<T>::write(t) } -> std::convertible_to<Ordered>;
};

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
constexpr auto record_fields = Record<T>::fields();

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
      r.skip_value();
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

template <class T>
Ordered write_json(const T& v);

template <class T>
Ordered write_record(const T& v) {
  Ordered obj = Ordered::object();
  auto& items = obj.get_ref<Ordered::object_t&>();
  std::apply(
      [&](const auto&... f) {
        auto put = [&](const auto& fld) {
          const auto& m = v.*(fld.member);
          if constexpr (omitted_when_none(std::remove_cvref_t<decltype(fld)>::kind)) {
            if (!m) return;
          } else if constexpr (std::remove_cvref_t<decltype(fld)>::kind == FieldKind::OmitEmpty) {
            if (m.empty()) return;
          }
          items.emplace_back(std::string(fld.key), write_json(m));
        };
        (put(f), ...);
      },
      record_fields<T>);
  return obj;
}

template <class T>
Ordered write_json(const T& v) {
  if constexpr (HasCodec<T>) {
    return Ordered(Codec<T>::write(v));
  } else if constexpr (std::is_same_v<T, bool>) {
    return Ordered(v);
  } else if constexpr (std::is_integral_v<T>) {
    if constexpr (std::is_signed_v<T>)
      return Ordered(static_cast<std::int64_t>(v));
    else
      return Ordered(static_cast<std::uint64_t>(v));
  } else if constexpr (std::is_floating_point_v<T>) {
    return Ordered(static_cast<double>(v));
  } else if constexpr (std::is_same_v<T, Value>) {
    return Ordered(v);
  } else if constexpr (std::is_same_v<T, Ordered>) {
    return v;
  } else if constexpr (std::is_same_v<T, std::string>) {
    return Ordered(v);
  } else if constexpr (is_optional<T>::value) {
    if (!v) return Ordered(nullptr);
    return write_json(*v);
  } else if constexpr (is_vector<T>::value) {
    Ordered arr = Ordered::array();
    auto& items = arr.get_ref<Ordered::array_t&>();
    items.reserve(v.size());
    for (const auto& e : v) items.push_back(write_json(static_cast<const typename T::value_type&>(e)));
    return arr;
  } else if constexpr (is_string_map<T>::value) {
    Ordered obj = Ordered::object();
    auto& items = obj.get_ref<Ordered::object_t&>();
    for (const auto& [k, e] : v) items.emplace_back(k, write_json(e));
    return obj;
  } else if constexpr (IsEnum<T>) {
    for (const auto& [value, name] : Enum<T>::values)
      if (value == v) return Ordered(std::string(name));
    return Ordered(nullptr);  // a value outside the declared names
  } else if constexpr (IsRecord<T>) {
    return write_record(v);
  } else {
    static_assert(sizeof(T) == 0, "type has no JSON form: declare Record<T>, Enum<T> or Codec<T>");
  }
}

// Text output shared by the DOM printer and the record writer below.
void write_string(std::string& out, std::string_view s);
void write_double(std::string& out, double d);
void write_integer(std::string& out, std::int64_t v);
void write_integer(std::string& out, std::uint64_t v);
void write_newline(std::string& out, int level);
void write_generic(std::string& out, const Value& v, bool pretty, int level);
void write_generic(std::string& out, const Ordered& v, bool pretty, int level);

// Writes T straight to text, byte for byte what dumping write_json(v) gives.
template <class T>
void write_text(std::string& out, const T& v, bool pretty, int level) {
  if constexpr (HasCodec<T>) {
    write_generic(out, Ordered(Codec<T>::write(v)), pretty, level);
  } else if constexpr (std::is_same_v<T, bool>) {
    out += v ? "true" : "false";
  } else if constexpr (std::is_integral_v<T>) {
    if constexpr (std::is_signed_v<T>)
      write_integer(out, static_cast<std::int64_t>(v));
    else
      write_integer(out, static_cast<std::uint64_t>(v));
  } else if constexpr (std::is_floating_point_v<T>) {
    write_double(out, static_cast<double>(v));
  } else if constexpr (std::is_same_v<T, Value> || std::is_same_v<T, Ordered>) {
    write_generic(out, v, pretty, level);
  } else if constexpr (std::is_same_v<T, std::string>) {
    write_string(out, v);
  } else if constexpr (is_optional<T>::value) {
    if (!v)
      out += "null";
    else
      write_text(out, *v, pretty, level);
  } else if constexpr (is_vector<T>::value) {
    if (v.empty()) {
      out += "[]";
      return;
    }
    out.push_back('[');
    bool first = true;
    for (const auto& e : v) {
      if (!first) out.push_back(',');
      first = false;
      if (pretty) write_newline(out, level + 1);
      write_text(out, static_cast<const typename T::value_type&>(e), pretty, level + 1);
    }
    if (pretty) write_newline(out, level);
    out.push_back(']');
  } else if constexpr (is_string_map<T>::value) {
    if (v.empty()) {
      out += "{}";
      return;
    }
    out.push_back('{');
    bool first = true;
    for (const auto& [k, e] : v) {
      if (!first) out.push_back(',');
      first = false;
      if (pretty) write_newline(out, level + 1);
      write_string(out, k);
      out += pretty ? ": " : ":";
      write_text(out, e, pretty, level + 1);
    }
    if (pretty) write_newline(out, level);
    out.push_back('}');
  } else if constexpr (IsEnum<T>) {
    for (const auto& [value, name] : Enum<T>::values) {
      if (value == v) {
        write_string(out, name);
        return;
      }
    }
    out += "null";
  } else if constexpr (IsRecord<T>) {
    bool first = true;
    out.push_back('{');
    std::apply(
        [&](const auto&... f) {
          auto put = [&](const auto& fld) {
            const auto& m = v.*(fld.member);
            if constexpr (omitted_when_none(std::remove_cvref_t<decltype(fld)>::kind)) {
              if (!m) return;
            } else if constexpr (std::remove_cvref_t<decltype(fld)>::kind == FieldKind::OmitEmpty) {
              if (m.empty()) return;
            }
            if (!first) out.push_back(',');
            first = false;
            if (pretty) write_newline(out, level + 1);
            write_string(out, fld.key);
            out += pretty ? ": " : ":";
            write_text(out, m, pretty, level + 1);
          };
          (put(f), ...);
        },
        record_fields<T>);
    if (first) {
      out.push_back('}');
      return;
    }
    if (pretty) write_newline(out, level);
    out.push_back('}');
  } else {
    static_assert(sizeof(T) == 0, "type has no JSON form: declare Record<T>, Enum<T> or Codec<T>");
  }
}

template <class T>
std::string write_text(const T& v, bool pretty) {
  std::string out;
  out.reserve(256);
  write_text(out, v, pretty, 0);
  return out;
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
Expected<T> from_value(const Ordered& v);

template <class T>
Ordered to_ordered(const T& v) {
  return detail::write_json(v);
}

template <class T>
Value to_value(const T& v) {
  return Value(detail::write_json(v));
}

// Pretty: 2-space indent, ": ", "{}"/"[]" when empty, UTF-8 as is, no trailing newline.
std::string dump_pretty(const Ordered& v);
std::string dump_pretty(const Value& v);
// Compact: no spaces at all; same escaping and numbers.
std::string dump_compact(const Ordered& v);
std::string dump_compact(const Value& v);

template <class T>
Expected<T> from_value(const Ordered& v) {
  return detail::read_text<T>(dump_compact(v), false, nullptr);
}

template <class T>
std::string to_pretty(const T& v) {
  return detail::write_text(v, true);
}

template <class T>
std::string to_compact(const T& v) {
  return detail::write_text(v, false);
}

}  // namespace velk::common::json

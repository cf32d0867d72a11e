#pragma once
// The writing of JSON records (json_record.h): to an ordered JSON value, or straight to text; the
// text output itself is json_writer.cpp. Include json_record.h, not this file.

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include "common/json_record.h"
#include "common/json_record_fields.h"

namespace velk::common::json {

namespace detail {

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
  if constexpr (KeepsUnknownKeys<T>) {
    const Value& kept = v.*(Record<T>::kept_keys);
    if (kept.is_object()) {
      for (auto it = kept.begin(); it != kept.end(); ++it) {
        if (!obj.contains(it.key())) items.emplace_back(it.key(), Ordered(it.value()));
      }
    }
  }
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
    if constexpr (KeepsUnknownKeys<T>) {
      const Value& kept = v.*(Record<T>::kept_keys);
      if (kept.is_object()) {
        for (auto it = kept.begin(); it != kept.end(); ++it) {
          const bool declared = std::apply(
              [&](const auto&... f) { return ((f.key == std::string_view(it.key())) || ...); }, record_fields<T>);
          if (declared) continue;
          if (!first) out.push_back(',');
          first = false;
          if (pretty) write_newline(out, level + 1);
          write_string(out, it.key());
          out += pretty ? ": " : ":";
          write_text(out, it.value(), pretty, level + 1);
        }
      }
    }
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
std::string to_pretty(const T& v) {
  return detail::write_text(v, true);
}

template <class T>
std::string to_compact(const T& v) {
  return detail::write_text(v, false);
}

}  // namespace velk::common::json

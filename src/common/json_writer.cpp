// The JSON writer: records in declared key order and generic values, compact or pretty, with
// the number and string forms the cloud and the state files expect.
#include "common/json_record.h"

#include <charconv>
#include <cmath>
#include <cstdint>

#include "common/json_text.h"

namespace velk::common::json {
namespace detail {

std::string dump_compact_value(const Value& v) { return dump_compact(v); }

void write_string(std::string& out, std::string_view s) {
  static constexpr char hex[] = "0123456789abcdef";
  const unsigned char* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  out.push_back('"');
  std::size_t i = 0;
  while (i < n) {
    std::size_t run = i;
    while (run < n && p[run] >= 0x20 && p[run] < 0x80 && p[run] != '"' && p[run] != '\\') ++run;
    out.append(s.data() + i, run - i);
    i = run;
    if (i >= n) break;
    unsigned char c = p[i];
    if (c >= 0x80) {
      std::size_t len = utf8_length(p + i, n - i);
      if (len == 0) {
        out += "\xEF\xBF\xBD";  // invalid UTF-8 becomes U+FFFD so the text stays readable JSON
        ++i;
      } else {
        out.append(s.data() + i, len);
        i += len;
      }
      continue;
    }
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        out += "\\u00";
        out.push_back(hex[c >> 4]);
        out.push_back(hex[c & 0xF]);
    }
    ++i;
  }
  out.push_back('"');
}

void write_double(std::string& out, double d) {
  if (!std::isfinite(d)) {
    out += "null";
    return;
  }
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, d);
  std::string_view s(buf, static_cast<std::size_t>(res.ptr - buf));
  std::size_t e = s.find('e');
  if (e == std::string_view::npos) {
    out += s;
    if (s.find('.') == std::string_view::npos) out += ".0";
    return;
  }
  // to_chars writes "1e+21" and "1e-07"; the shortest form is "1e21" and "1e-7".
  out += s.substr(0, e + 1);
  std::size_t i = e + 1;
  if (s[i] == '+') {
    ++i;
  } else if (s[i] == '-') {
    out.push_back('-');
    ++i;
  }
  while (i + 1 < s.size() && s[i] == '0') ++i;
  out += s.substr(i);
}

void write_newline(std::string& out, int level) {
  out.push_back('\n');
  out.append(static_cast<std::size_t>(level) * 2, ' ');
}

void write_integer(std::string& out, std::int64_t v) { out += number_text(v); }
void write_integer(std::string& out, std::uint64_t v) { out += number_text(v); }

namespace {

template <class J>
void write_json_text(std::string& out, const J& j, bool pretty, int level) {
  using T = nlohmann::detail::value_t;
  switch (j.type()) {
    case T::null:
    case T::discarded: out += "null"; return;
    case T::boolean: out += j.template get<bool>() ? "true" : "false"; return;
    case T::number_integer: out += number_text(j.template get<std::int64_t>()); return;
    case T::number_unsigned: out += number_text(j.template get<std::uint64_t>()); return;
    case T::number_float: write_double(out, j.template get<double>()); return;
    case T::string: write_string(out, j.template get_ref<const typename J::string_t&>()); return;
    case T::binary: {
      const auto& bytes = j.get_binary();
      out.push_back('[');
      for (std::size_t i = 0; i < bytes.size(); ++i) {
        if (i > 0) out.push_back(',');
        out += number_text(static_cast<unsigned>(bytes[i]));
      }
      out.push_back(']');
      return;
    }
    case T::array: {
      const auto& items = j.template get_ref<const typename J::array_t&>();
      if (items.empty()) {
        out += "[]";
        return;
      }
      out.push_back('[');
      bool first = true;
      for (const auto& e : items) {
        if (!first) out.push_back(',');
        first = false;
        if (pretty) write_newline(out, level + 1);
        write_json_text(out, e, pretty, level + 1);
      }
      if (pretty) write_newline(out, level);
      out.push_back(']');
      return;
    }
    case T::object: {
      const auto& items = j.template get_ref<const typename J::object_t&>();
      if (items.empty()) {
        out += "{}";
        return;
      }
      out.push_back('{');
      bool first = true;
      for (const auto& [k, e] : items) {
        if (!first) out.push_back(',');
        first = false;
        if (pretty) write_newline(out, level + 1);
        write_string(out, k);
        out += pretty ? ": " : ":";
        write_json_text(out, e, pretty, level + 1);
      }
      if (pretty) write_newline(out, level);
      out.push_back('}');
      return;
    }
  }
}

}  // namespace

void write_generic(std::string& out, const Value& v, bool pretty, int level) {
  write_json_text(out, v, pretty, level);
}
void write_generic(std::string& out, const Ordered& v, bool pretty, int level) {
  write_json_text(out, v, pretty, level);
}

namespace {

template <class J>
std::string dump(const J& j, bool pretty) {
  std::string out;
  out.reserve(256);
  write_json_text(out, j, pretty, 0);
  return out;
}

}  // namespace
}  // namespace detail

std::string dump_pretty(const Ordered& v) { return detail::dump(v, true); }
std::string dump_pretty(const Value& v) { return detail::dump(v, true); }
std::string dump_compact(const Ordered& v) { return detail::dump(v, false); }
std::string dump_compact(const Value& v) { return detail::dump(v, false); }

}  // namespace velk::common::json

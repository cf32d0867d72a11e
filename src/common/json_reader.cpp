// The JSON reader: strict parsing of one text with serde-style error texts and positions, for
// records (through json_record_reading.h) and for generic values.
// Long, but one job: a parser, whose error texts and positions depend on where each of its steps
// stands in the text, so its steps read best side by side.
#include "common/json_record.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "common/debug_escape.h"
#include "common/json_text.h"

namespace velk::common::json {
namespace detail {
namespace {

bool is_digit(int c) { return c >= '0' && c <= '9'; }

// Whether none of the 8 bytes at p ends or interrupts a plain run of a string: a quote, a
// backslash, a control byte or a byte of a multi-byte character. Lets long texts (a Base64 body
// of megabytes) be passed over a word at a time.
bool plain_word(const unsigned char* p) {
  constexpr std::uint64_t kOnes = 0x0101010101010101u;
  constexpr std::uint64_t kHigh = 0x8080808080808080u;
  std::uint64_t w;
  std::memcpy(&w, p, 8);
  const auto has_zero = [&](std::uint64_t v) { return ((v - kOnes) & ~v & kHigh) != 0; };
  const bool below_space = ((w - kOnes * 0x20) & ~w & kHigh) != 0;  // exact for bytes below 0x80
  return (w & kHigh) == 0 && !below_space && !has_zero(w ^ (kOnes * '"')) && !has_zero(w ^ (kOnes * '\\'));
}

// The first place from `pos` on that is not plain (see plain_word), or where fewer than 8 bytes
// are left. SSE2 is part of every x86-64: 32 bytes a step there, a word at a time elsewhere.
std::size_t skip_plain(const unsigned char* data, std::size_t pos, std::size_t size) {
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i space = _mm_set1_epi8(0x20);
  // Compared as signed bytes, those from 0x80 up are negative: one test (below the space) finds
  // control bytes, 0x1F included, and bytes of multi-byte characters alike.
  const auto stops = [&](const unsigned char* p) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i odd = _mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash));
    return static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(odd, _mm_cmpgt_epi8(space, v))));
  };
  while (pos + 32 <= size) {
    const unsigned mask = stops(data + pos) | (stops(data + pos + 16) << 16);
    if (mask != 0) return pos + static_cast<std::size_t>(__builtin_ctz(mask));
    pos += 32;
  }
#endif
  while (pos + 8 <= size && plain_word(data + pos)) pos += 8;
  return pos;
}

void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// A float the way error texts show it: plain digits, always with a decimal point.
std::string float_text(double d) {
  char buf[400];
  auto res = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  std::string s(buf, res.ptr);
  if (std::isfinite(d) && s.find('.') == std::string::npos) s += ".0";
  return s;
}

std::string describe_number(const Number& n) {
  switch (n.kind) {
    case Number::U64: return "integer `" + number_text(n.u) + "`";
    case Number::I64: return "integer `" + number_text(n.i) + "`";
    case Number::F64: break;
  }
  return "floating point `" + float_text(n.f) + "`";
}

std::string quoted(std::string_view s) { return debug_quoted(s); }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

void Reader::fail_at(std::size_t index, std::string_view message) const {
  Error e{std::string(message)};
  if (positions_) {
    index = std::min(index, text_.size());
    std::size_t line = 1;
    std::size_t line_start = 0;
    for (std::size_t i = 0; i < index; ++i) {
      if (text_[i] == '\n') {
        ++line;
        line_start = i + 1;
      }
    }
    e.line = line;
    e.column = index - line_start;
    e.text += " at line " + std::to_string(e.line) + " column " + std::to_string(e.column);
  }
  throw ReadFailure{std::move(e)};
}

void Reader::fail(std::string_view message) const { fail_at(pos_, message); }
void Reader::fail_peek(std::string_view message) const { fail_at(pos_ + 1, message); }

int Reader::peek() {
  while (pos_ < text_.size()) {
    char c = text_[pos_];
    if (c != ' ' && c != '\n' && c != '\t' && c != '\r') return static_cast<unsigned char>(c);
    ++pos_;
  }
  return -1;
}

void Reader::enter() {
  if (--depth_left_ == 0) fail_peek("recursion limit exceeded");
}

void Reader::parse_ident(std::string_view rest) {
  for (char want : rest) {
    if (pos_ >= text_.size()) fail("EOF while parsing a value");
    if (text_[pos_++] != want) fail("expected ident");
  }
}

Number Reader::parse_number() {
  const std::size_t start = pos_;
  const std::size_t size = text_.size();
  bool negative = false;
  if (text_[pos_] == '-') {
    negative = true;
    ++pos_;
    if (pos_ >= size) fail("EOF while parsing a value");
  }
  const std::size_t int_start = pos_;
  char c = text_[pos_];
  if (c == '0') {
    ++pos_;
    if (pos_ < size && is_digit(text_[pos_])) fail_peek("invalid number");
  } else if (is_digit(c)) {
    while (pos_ < size && is_digit(text_[pos_])) ++pos_;
  } else {
    ++pos_;
    fail("invalid number");
  }
  const std::size_t int_end = pos_;
  bool is_float = false;
  std::int64_t exponent = 0;
  if (pos_ < size && text_[pos_] == '.') {
    is_float = true;
    ++pos_;
    if (pos_ >= size) fail_peek("EOF while parsing a value");
    if (!is_digit(text_[pos_])) fail_peek("invalid number");
    while (pos_ < size && is_digit(text_[pos_])) ++pos_;
  }
  if (pos_ < size && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
    is_float = true;
    ++pos_;
    bool exp_negative = false;
    if (pos_ < size && (text_[pos_] == '+' || text_[pos_] == '-')) exp_negative = text_[pos_++] == '-';
    if (pos_ >= size) fail("EOF while parsing a value");
    if (!is_digit(text_[pos_])) {
      ++pos_;
      fail("invalid number");
    }
    while (pos_ < size && is_digit(text_[pos_])) {
      if (exponent < 100000) exponent = exponent * 10 + (text_[pos_] - '0');
      ++pos_;
    }
    if (exp_negative) exponent = -exponent;
  }
  Number n;
  if (!is_float) {
    std::uint64_t magnitude = 0;
    auto res = std::from_chars(text_.data() + int_start, text_.data() + int_end, magnitude);
    if (res.ec == std::errc{}) {
      if (!negative) {
        n.kind = Number::U64;
        n.u = magnitude;
        return n;
      }
      if (magnitude != 0 && magnitude <= (std::uint64_t{1} << 63)) {
        n.kind = Number::I64;
        n.i = static_cast<std::int64_t>(0 - magnitude);
        return n;
      }
    }
  }
  n.kind = Number::F64;
  auto res = std::from_chars(text_.data() + start, text_.data() + pos_, n.f);
  if (res.ec == std::errc::result_out_of_range) {
    // Decide overflow from underflow by the decimal magnitude: digits before the point plus exponent.
    std::int64_t magnitude = exponent;
    std::size_t i = int_start;
    while (i < int_end && text_[i] == '0') ++i;
    if (i < int_end) {
      magnitude += static_cast<std::int64_t>(int_end - i);
    } else {
      std::size_t j = int_end + 1;  // fraction digits after leading zeros
      while (j < pos_ && text_[j] == '0') ++j;
      magnitude -= static_cast<std::int64_t>(j - int_end - 1);
    }
    if (magnitude > 0) fail("number out of range");
    n.f = negative ? -0.0 : 0.0;
  }
  return n;
}

std::string_view Reader::parse_string() {
  ++pos_;  // opening quote
  const std::size_t size = text_.size();
  const unsigned char* data = reinterpret_cast<const unsigned char*>(text_.data());
  std::size_t start = pos_;
  bool copied = false;
  for (;;) {
    // Fast run over plain bytes.
    pos_ = skip_plain(data, pos_, size);
    while (pos_ < size) {
      unsigned char b = data[pos_];
      if (b == '"' || b == '\\' || b < 0x20) break;
      if (b < 0x80) {
        ++pos_;
        continue;
      }
      std::size_t len = utf8_length(data + pos_, size - pos_);
      if (len == 0) {
        ++pos_;
        fail("invalid unicode code point");
      }
      pos_ += len;
    }
    if (pos_ >= size) {
      pos_ = size;
      fail("EOF while parsing a string");
    }
    unsigned char b = data[pos_];
    if (b == '"') {
      std::string_view run = text_.substr(start, pos_ - start);
      ++pos_;
      if (!copied) return run;
      scratch_.append(run);
      return scratch_;
    }
    if (b < 0x20) {
      ++pos_;
      fail("control character (\\u0000-\\u001F) found while parsing a string");
    }
    // Escape.
    if (!copied) {
      scratch_.clear();
      copied = true;
    }
    scratch_.append(text_.substr(start, pos_ - start));
    ++pos_;
    if (pos_ >= size) fail("EOF while parsing a string");
    char e = text_[pos_++];
    switch (e) {
      case '"': scratch_.push_back('"'); break;
      case '\\': scratch_.push_back('\\'); break;
      case '/': scratch_.push_back('/'); break;
      case 'b': scratch_.push_back('\b'); break;
      case 'f': scratch_.push_back('\f'); break;
      case 'n': scratch_.push_back('\n'); break;
      case 'r': scratch_.push_back('\r'); break;
      case 't': scratch_.push_back('\t'); break;
      case 'u': {
        auto hex4 = [&]() -> std::uint32_t {
          std::uint32_t v = 0;
          for (int k = 0; k < 4; ++k) {
            if (pos_ >= size) fail("EOF while parsing a string");
            int h = hex_value(text_[pos_++]);
            if (h < 0) fail("invalid escape");
            v = (v << 4) | static_cast<std::uint32_t>(h);
          }
          return v;
        };
        std::uint32_t cp = hex4();
        if (cp >= 0xDC00 && cp <= 0xDFFF) fail("lone trailing surrogate in hex escape");
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          if (pos_ + 1 >= size || text_[pos_] != '\\' || text_[pos_ + 1] != 'u') {
            if (pos_ >= size) fail("EOF while parsing a string");
            fail("unexpected end of hex escape");
          }
          pos_ += 2;
          std::uint32_t low = hex4();
          if (low < 0xDC00 || low > 0xDFFF) fail("lone leading surrogate in hex escape");
          cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
        }
        append_utf8(scratch_, cp);
        break;
      }
      default:
        fail("invalid escape");
    }
    start = pos_;
  }
}

void Reader::invalid_type(Expect expected) {
  std::string what;
  int c = peek();
  switch (c) {
    case 'n':
      ++pos_;
      parse_ident("ull");
      what = "null";
      break;
    case 't':
      ++pos_;
      parse_ident("rue");
      what = "boolean `true`";
      break;
    case 'f':
      ++pos_;
      parse_ident("alse");
      what = "boolean `false`";
      break;
    case '"':
      what = "string " + quoted(parse_string());
      break;
    case '[':
      what = "sequence";
      break;
    case '{':
      what = "map";
      break;
    case -1:
      fail_peek("EOF while parsing a value");
    default:
      if (c == '-' || is_digit(c)) {
        what = describe_number(parse_number());
        break;
      }
      fail_peek("expected value");
  }
  fail("invalid type: " + what + ", expected " + std::string(expected.prefix) + std::string(expected.name));
}

void Reader::invalid_int(const Number& n, std::string_view type_name) {
  const char* head = n.kind == Number::F64 ? "invalid type: " : "invalid value: ";
  fail(head + describe_number(n) + ", expected " + std::string(type_name));
}

bool Reader::take_null() {
  if (peek() != 'n') return false;
  ++pos_;
  parse_ident("ull");
  return true;
}

bool Reader::read_bool() {
  int c = peek();
  if (c == 't') {
    ++pos_;
    parse_ident("rue");
    return true;
  }
  if (c == 'f') {
    ++pos_;
    parse_ident("alse");
    return false;
  }
  invalid_type({"a boolean"});
}

Number Reader::read_number(Expect expected) {
  int c = peek();
  if (c == '-' || is_digit(c)) return parse_number();
  invalid_type(expected);
}

std::string_view Reader::read_string(Expect expected) {
  if (peek() == '"') return parse_string();
  invalid_type(expected);
}

void Reader::begin_object(Expect expected) {
  if (peek() != '{') invalid_type(expected);
  enter();
  ++pos_;
}

bool Reader::next_key(bool& first, std::string_view& key) {
  int c = peek();
  if (c == '}') {
    ++pos_;
    ++depth_left_;
    return false;
  }
  if (!first) {
    if (c == ',') {
      ++pos_;
      c = peek();
    } else if (c < 0) {
      fail_peek("EOF while parsing an object");
    } else {
      fail_peek("expected `,` or `}`");
    }
  } else {
    if (c < 0) fail_peek("EOF while parsing an object");
    first = false;
  }
  if (c == '"') {
    key = parse_string();
    return true;
  }
  if (c == '}') fail_peek("trailing comma");
  if (c < 0) fail_peek("EOF while parsing a value");
  fail_peek("key must be a string");
}

void Reader::colon() {
  int c = peek();
  if (c == ':') {
    ++pos_;
    return;
  }
  if (c < 0) fail_peek("EOF while parsing an object");
  fail_peek("expected `:`");
}

void Reader::begin_array(Expect expected) {
  if (peek() != '[') invalid_type(expected);
  enter();
  ++pos_;
}

bool Reader::next_element(bool& first) {
  int c = peek();
  if (c == ']') {
    ++pos_;
    ++depth_left_;
    return false;
  }
  if (!first) {
    if (c == ',') {
      ++pos_;
      c = peek();
      if (c == ']') fail_peek("trailing comma");
      if (c < 0) fail_peek("EOF while parsing a value");
    } else if (c < 0) {
      fail_peek("EOF while parsing a list");
    } else {
      fail_peek("expected `,` or `]`");
    }
  } else {
    if (c < 0) fail_peek("EOF while parsing a list");
    first = false;
  }
  return true;
}

void Reader::end_record_array(std::size_t fields) {
  int c = peek();
  if (c == ']') {
    ++pos_;
    ++depth_left_;
    return;
  }
  if (c < 0) fail_peek("EOF while parsing a list");
  if (!positions_) {
    // Decoding a generic value: serde counts the whole array.
    std::size_t length = fields;
    bool first = false;
    while (next_element(first)) {
      skip_value();
      ++length;
    }
    fail("invalid length " + std::to_string(length) + ", expected fewer elements in array");
  }
  if (c == ',') {
    ++pos_;
    if (peek() == ']') fail_peek("trailing comma");
  }
  fail_peek("trailing characters");
}

template <class J, bool Build>
void Reader::parse_any(J* out) {
  int c = peek();
  switch (c) {
    case 'n':
      ++pos_;
      parse_ident("ull");
      if constexpr (Build) *out = nullptr;
      return;
    case 't':
      ++pos_;
      parse_ident("rue");
      if constexpr (Build) *out = true;
      return;
    case 'f':
      ++pos_;
      parse_ident("alse");
      if constexpr (Build) *out = false;
      return;
    case '"': {
      std::string_view s = parse_string();
      if constexpr (Build) *out = J(typename J::string_t(s));
      return;
    }
    case '[': {
      enter();
      ++pos_;
      if constexpr (Build) *out = J::array();
      bool first = true;
      while (next_element(first)) {
        if constexpr (Build) {
          auto& items = out->template get_ref<typename J::array_t&>();
          parse_any<J, true>(&items.emplace_back());
        } else {
          parse_any<J, false>(nullptr);
        }
      }
      return;
    }
    case '{': {
      enter();
      ++pos_;
      if constexpr (Build) *out = J::object();
      bool first = true;
      std::string_view key;
      while (next_key(first, key)) {
        if constexpr (Build) {
          auto& items = out->template get_ref<typename J::object_t&>();
          // A repeated key keeps its last value.
          auto [it, inserted] = items.emplace(std::string(key), J());
          if (!inserted) it->second = J();
          colon();
          parse_any<J, true>(&it->second);
        } else {
          colon();
          parse_any<J, false>(nullptr);
        }
      }
      return;
    }
    case -1:
      fail_peek("EOF while parsing a value");
    default:
      break;
  }
  if (c == '-' || is_digit(c)) {
    Number n = parse_number();
    if constexpr (Build) {
      switch (n.kind) {
        case Number::U64: *out = n.u; break;
        case Number::I64: *out = n.i; break;
        case Number::F64: *out = n.f; break;
      }
    }
    return;
  }
  fail_peek("expected value");
}

void Reader::skip_value() { parse_any<Value, false>(nullptr); }
void Reader::read_value(Value& out) { parse_any<Value, true>(&out); }
void Reader::read_value(Ordered& out) { parse_any<Ordered, true>(&out); }

bool Reader::take_over(std::string& out, std::string_view value) {
  if (owner_ == nullptr || taker_ != nullptr || containers_ > 0 || value.size() < take_at_least_) return false;
  // An escaped text was unescaped into scratch_: only one that stands in the owner's bytes.
  const std::less<const char*> before;
  const char* begin = owner_->data();
  const char* end = begin + owner_->size();
  if (before(value.data(), begin) || before(end, value.data() + value.size())) return false;
  taker_ = &out;
  taken_at_ = static_cast<std::size_t>(value.data() - begin);
  taken_size_ = value.size();
  out.clear();
  return true;
}

void Reader::settle() {
  if (taker_ == nullptr) return;
  std::memmove(owner_->data(), owner_->data() + taken_at_, taken_size_);
  owner_->resize(taken_size_);
  *taker_ = std::move(*owner_);
  owner_->clear();
  taker_ = nullptr;
}

void Reader::finish() {
  if (peek() >= 0) fail_peek("trailing characters");
}

std::string unknown_variant_message(std::string_view got, const std::string_view* names, std::size_t count) {
  std::string out = "unknown variant `" + std::string(got) + "`, ";
  if (count == 0) return out + "there are no variants";
  out += "expected ";
  if (count == 1) return out + "`" + std::string(names[0]) + "`";
  if (count == 2) return out + "`" + std::string(names[0]) + "` or `" + std::string(names[1]) + "`";
  out += "one of ";
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0) out += ", ";
    out += "`" + std::string(names[i]) + "`";
  }
  return out;
}

namespace {

template <class J>
Expected<J> parse_generic(std::string_view text) {
  Reader r(text, true);
  try {
    J out;
    r.read_value(out);
    r.finish();
    return out;
  } catch (ReadFailure& f) {
    return std::unexpected(std::move(f.error));
  }
}

}  // namespace
}  // namespace detail

Expected<Value> parse_value(std::string_view text) { return detail::parse_generic<Value>(text); }
Expected<Ordered> parse_ordered(std::string_view text) { return detail::parse_generic<Ordered>(text); }

std::optional<std::string> leading_string_field(std::string_view text, std::string_view key) {
  detail::Reader r(text, false);
  try {
    r.begin_object({"a map"});
    bool first = true;
    std::string_view name;
    while (r.next_key(first, name)) {
      const bool wanted = name == key;
      r.colon();
      if (wanted) return r.peek() == '"' ? std::optional<std::string>(r.read_string({"a string"})) : std::nullopt;
      r.skip_value();
    }
  } catch (detail::ReadFailure&) {
  }
  return std::nullopt;
}

}  // namespace velk::common::json

#include "tunnel/forwarding/local_url.h"

#include <vector>

#include "daemon/foundation/percent_encoding.h"

namespace velk::tunnel {

namespace {

bool is_tab_or_newline(char c) { return c == '\t' || c == '\n' || c == '\r'; }

// The query percent-encode set: C0 controls, space, '"', '#', '<', '>' and everything above '~'.
bool in_query_set(unsigned char c) {
  return c < 0x20 || c > 0x7e || c == ' ' || c == '"' || c == '#' || c == '<' || c == '>';
}

// The path percent-encode set adds '?', '^', '`', '{' and '}'.
bool in_path_set(unsigned char c) {
  return in_query_set(c) || c == '?' || c == '^' || c == '`' || c == '{' || c == '}';
}

// The special-query percent-encode set adds the apostrophe.
bool in_special_query_set(unsigned char c) { return in_query_set(c) || c == '\''; }

void append_encoded(std::string& out, unsigned char c, bool (*in_set)(unsigned char)) {
  if (in_set(c)) {
    daemon::foundation::append_percent_encoded(out, c);
  } else {
    out.push_back(static_cast<char>(c));
  }
}

bool equals_ascii_ci(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (x != b[i]) return false;
  }
  return true;
}

bool is_single_dot(std::string_view s) { return s == "." || equals_ascii_ci(s, "%2e"); }

bool is_double_dot(std::string_view s) {
  return s == ".." || equals_ascii_ci(s, ".%2e") || equals_ascii_ci(s, "%2e.") || equals_ascii_ci(s, "%2e%2e");
}

}  // namespace

std::string whatwg_http_path(std::string_view path) {
  // The path-start state takes the leading separator; the path state does the rest.
  if (!path.empty() && (path.front() == '/' || path.front() == '\\')) path.remove_prefix(1);
  std::vector<std::string> segments;
  std::string buffer;
  for (std::size_t i = 0; i <= path.size(); ++i) {
    const bool end = i == path.size();
    const char c = end ? '\0' : path[i];
    if (!end && is_tab_or_newline(c)) continue;
    if (end || c == '/' || c == '\\') {
      if (is_double_dot(buffer)) {
        if (!segments.empty()) segments.pop_back();
        if (end) segments.emplace_back();
      } else if (is_single_dot(buffer)) {
        if (end) segments.emplace_back();
      } else {
        segments.push_back(std::move(buffer));
      }
      buffer.clear();
      continue;
    }
    append_encoded(buffer, static_cast<unsigned char>(c), in_path_set);
  }
  std::string out;
  for (const auto& segment : segments) {
    out.push_back('/');
    out += segment;
  }
  return out;
}

namespace {

void append_whatwg_http_query(std::string& out, std::string_view query) {
  for (const char c : query) {
    if (!is_tab_or_newline(c)) append_encoded(out, static_cast<unsigned char>(c), in_special_query_set);
  }
}

}  // namespace

std::string whatwg_http_query(std::string_view query) {
  std::string out;
  out.reserve(query.size());
  append_whatwg_http_query(out, query);
  return out;
}

daemon::foundation::Result<std::string> build_local_url(std::uint16_t port, std::string_view path,
                                                        std::string_view query) {
  std::string url = "http://127.0.0.1:" + std::to_string(port);
  url += path.starts_with('/') ? whatwg_http_path(path) : whatwg_http_path("/" + std::string(path));
  if (!query.empty()) {
    while (query.starts_with('?')) query.remove_prefix(1);
    // Encoded straight into the URL: a long query is not held twice on the way.
    url.reserve(url.size() + 1 + query.size());
    url.push_back('?');
    append_whatwg_http_query(url, query);
  }
  return url;
}

}  // namespace velk::tunnel

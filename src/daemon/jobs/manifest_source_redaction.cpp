#include "daemon/jobs/manifest_source_redaction.h"

#include <cctype>

#include "common/redact.h"

namespace velk::daemon::jobs {
namespace {

using common::kRedacted;

// The length of "scheme://" at the start of `text`, or 0 when it does not start with one.
std::size_t scheme_prefix_length(std::string_view text) {
  if (text.empty() || !std::isalpha(static_cast<unsigned char>(text[0]))) return 0;
  std::size_t i = 1;
  while (i < text.size()) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (!std::isalnum(c) && c != '+' && c != '-' && c != '.') break;
    ++i;
  }
  return text.substr(i).starts_with("://") ? i + 3 : 0;
}

std::string redact_url(std::string_view url, std::size_t prefix) {
  std::string out(url.substr(0, prefix));
  std::string_view rest = url.substr(prefix);

  const std::size_t authority_end = std::min(rest.find_first_of("/?#"), rest.size());
  std::string_view authority = rest.substr(0, authority_end);
  rest.remove_prefix(authority_end);
  // The last "@" ends the user information, so an unescaped "@" in a password stays hidden.
  if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
    out.append(kRedacted).push_back('@');
    authority.remove_prefix(at + 1);
  }
  out.append(authority);

  const std::size_t path_end = std::min(rest.find_first_of("?#"), rest.size());
  out.append(rest.substr(0, path_end));
  rest.remove_prefix(path_end);
  if (rest.starts_with('?')) {
    out.push_back('?');
    out.append(kRedacted);
    rest.remove_prefix(std::min(rest.find('#'), rest.size()));
  }
  if (rest.starts_with('#')) {
    out.push_back('#');
    out.append(kRedacted);
  }
  return out;
}

}  // namespace

std::string redact_manifest_source(std::string_view source) {
  const std::size_t prefix = scheme_prefix_length(source);
  return common::redact_secret_like_text(prefix == 0 ? std::string(source) : redact_url(source, prefix));
}

}  // namespace velk::daemon::jobs

#include "testing/secret_scan.h"

#include <algorithm>

namespace velk::testing {

namespace {

constexpr std::size_t kContextLimit = 240;

// A hint that tells secrets apart without giving one away: length and, for long ones, the
// first two characters.
std::string describe(const Secret& s) {
  std::string hint = std::to_string(s.value.size()) + " chars";
  if (s.value.size() >= 12) hint += ", starts \"" + s.value.substr(0, 2) + "...\"";
  return "'" + s.name + "' (" + hint + ")";
}

std::string masked(std::string text, const std::vector<Secret>& secrets) {
  for (const auto& s : secrets) {
    if (s.value.empty()) continue;
    const std::string mask = "<" + s.name + ">";
    for (auto pos = text.find(s.value); pos != std::string::npos; pos = text.find(s.value, pos + mask.size())) {
      text.replace(pos, s.value.size(), mask);
    }
  }
  return text;
}

}  // namespace

::testing::AssertionResult secrets_absent(std::string_view output, const std::vector<Secret>& secrets) {
  std::string report;
  for (const auto& s : secrets) {
    if (s.value.empty()) {
      report += "\n  secret " + describe(s) + " is empty; planting an empty secret proves nothing";
      continue;
    }
    auto pos = output.find(s.value);
    if (pos == std::string_view::npos) continue;
    std::size_t hits = 0;
    for (auto p = pos; p != std::string_view::npos; p = output.find(s.value, p + 1)) ++hits;
    auto line_start = output.rfind('\n', pos);
    line_start = line_start == std::string_view::npos ? 0 : line_start + 1;
    auto line_end = output.find('\n', pos);
    if (line_end == std::string_view::npos) line_end = output.size();
    std::size_t line_no = 1 + static_cast<std::size_t>(std::count(output.begin(), output.begin() + pos, '\n'));
    std::string context = masked(std::string(output.substr(line_start, line_end - line_start)), secrets);
    if (context.size() > kContextLimit) context = context.substr(0, kContextLimit) + "...";
    report += "\n  secret " + describe(s) + " leaked " + std::to_string(hits) + " time(s); first on line " +
              std::to_string(line_no) + ": " + context;
  }
  if (report.empty()) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "planted secrets found in output:" << report;
}

void assert_no_secrets(std::string_view output, const std::vector<Secret>& secrets, std::source_location where) {
  auto result = secrets_absent(output, secrets);
  if (!result) ADD_FAILURE_AT(where.file_name(), static_cast<int>(where.line())) << result.message();
}

void assert_no_secrets(std::string_view output, std::initializer_list<Secret> secrets, std::source_location where) {
  assert_no_secrets(output, std::vector<Secret>(secrets), where);
}

}  // namespace velk::testing

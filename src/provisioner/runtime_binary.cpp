#include "provisioner/runtime_binary.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "common/file_reader.h"
#include "common/platform_paths.h"
#include "common/utf8.h"
#include "daemon/foundation/utf8_text.h"
#include "provisioner/provisioner.h"
#include "provisioner/text_file_reading.h"

namespace velk::provisioner {

namespace foundation = daemon::foundation;
namespace fs = std::filesystem;

namespace {

std::vector<std::string_view> split_words(std::string_view text) {
  std::vector<std::string_view> words;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    const std::size_t start = i;
    while (i < text.size() && !std::isspace(static_cast<unsigned char>(text[i]))) ++i;
    if (i > start) words.push_back(text.substr(start, i - start));
  }
  return words;
}

bool is_shell_name(std::string_view name) {
  return name == "sh" || name == "bash" || name == "dash" || name == "zsh" || name == "ksh";
}

std::string_view strip_line_ending(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

std::optional<fs::path> canonical_path(const fs::path& path) {
  std::error_code ec;
  fs::path resolved = fs::canonical(path, ec);
  if (ec) return std::nullopt;
  return resolved;
}

// The text between the first and the last `quote`, when there is such a non-empty text.
std::optional<std::string_view> quoted_target(std::string_view rest, char quote) {
  if (rest.empty() || rest.front() != quote) return std::nullopt;
  const std::size_t last = rest.rfind(quote);
  if (last == 0) return std::nullopt;
  std::string_view inner = rest.substr(1, last - 1);
  if (inner.empty()) return std::nullopt;
  return inner;
}

std::optional<fs::path> exec_line_target(std::string_view line) {
  constexpr std::string_view kExec = "exec ";
  while (line.starts_with(kExec)) line.remove_prefix(kExec.size());
  line = foundation::trim_whitespace(line);
  while (line.ends_with("\"$@\"")) line.remove_suffix(4);
  while (line.ends_with("$@")) line.remove_suffix(2);
  line = foundation::trim_whitespace(line);
  if (line.empty()) return std::nullopt;
  if (auto inner = quoted_target(line, '\'')) return fs::path(std::string(*inner));
  if (auto inner = quoted_target(line, '"')) return fs::path(std::string(*inner));
  const auto words = split_words(line);
  if (!words.empty() && words.front().starts_with("/")) return fs::path(std::string(words.front()));
  return std::nullopt;
}

}  // namespace

fs::path component_normal(const fs::path& path) {
  fs::path out;
  bool first = true;
  for (const auto& part : path) {
    const bool dot = part == ".";
    if (part.empty() || (dot && !first)) continue;
    out /= part;
    first = false;
  }
  return out;
}

bool is_shell_script(const fs::path& path) {
  auto probe = common::read_file_head(path, kShebangProbeBytes);
  if (!probe) return false;
  const std::string head = foundation::decode_utf8_lossy(*probe);
  std::string_view line = head;
  if (const std::size_t newline = line.find('\n'); newline != std::string_view::npos) line = line.substr(0, newline);
  line = foundation::trim_whitespace(strip_line_ending(line));
  if (!line.starts_with("#!")) return false;
  while (line.starts_with("#!")) line.remove_prefix(2);
  line = foundation::trim_whitespace(line);

  for (std::string_view env : {std::string_view("/usr/bin/env"), std::string_view("/bin/env")}) {
    if (!line.starts_with(env)) continue;
    const auto words = split_words(line.substr(env.size()));
    for (auto it = words.rbegin(); it != words.rend(); ++it) {
      if (!it->starts_with("-")) return is_shell_name(*it);
    }
    return false;
  }
  const auto words = split_words(line);
  if (words.empty()) return false;
  const fs::path interpreter = component_normal(fs::path(std::string(words.front())));
  return is_shell_name(interpreter.filename().native());
}

std::optional<fs::path> parse_wrapper_exec_target(const fs::path& wrapper) {
  auto text = read_utf8_text_file(wrapper);
  if (!text) return std::nullopt;
  std::string_view rest = *text;
  while (!rest.empty()) {
    const std::size_t newline = rest.find('\n');
    std::string_view line = rest.substr(0, newline);
    rest = newline == std::string_view::npos ? std::string_view() : rest.substr(newline + 1);
    line = foundation::trim_whitespace(strip_line_ending(line));
    if (!line.starts_with("exec ")) continue;
    if (auto target = exec_line_target(line)) return target;
  }
  return std::nullopt;
}

bool paths_equal_or_same_file(const fs::path& a, const fs::path& b) {
  if (component_normal(a) == component_normal(b)) return true;
  const auto canonical_a = canonical_path(a);
  const auto canonical_b = canonical_path(b);
  return canonical_a && canonical_b && component_normal(*canonical_a) == component_normal(*canonical_b);
}

std::optional<fs::path> examine_runtime_candidate(const fs::path& candidate) {
  fs::path current = candidate;
  int followed = 0;
  for (;;) {
    struct stat info {};
    if (::stat(current.c_str(), &info) != 0) return std::nullopt;
    if (auto resolved = canonical_path(current)) {
      current = *resolved;
      if (::stat(current.c_str(), &info) != 0) return std::nullopt;
    }
    if (!S_ISREG(info.st_mode)) return std::nullopt;
    if (!is_shell_script(current)) return current;
    auto target = parse_wrapper_exec_target(current);
    if (!target) return current;
    if (paths_equal_or_same_file(*target, current)) return std::nullopt;
    if (++followed > kMaxWrapperTargets) return std::nullopt;
    current = *target;
  }
}

std::vector<fs::path> Provisioner::runtime_home_candidates() const {
  const auto read_trimmed = [](const char* name) -> std::optional<std::string> {
    const char* raw = std::getenv(name);
    if (raw == nullptr || !common::is_valid_utf8(raw)) return std::nullopt;
    std::string_view trimmed = foundation::trim_whitespace(raw);
    if (trimmed.empty()) return std::nullopt;
    return std::string(trimmed);
  };
  std::vector<fs::path> homes;
  if (auto orig = read_trimmed("VELK_ONDREL_ORIG_HOME")) homes.emplace_back(*orig);
  if (auto user = read_trimmed("SUDO_USER"); user && *user != "root") homes.emplace_back("/home/" + *user);
  if (auto home = read_trimmed("HOME");
      home && home->find("velk-ondrel") == std::string::npos && !home->ends_with("/runtime/ondrel")) {
    homes.emplace_back(*home);
  }
  for (auto& home : homes) home = component_normal(home);
  std::sort(homes.begin(), homes.end());
  homes.erase(std::unique(homes.begin(), homes.end()), homes.end());
  return homes;
}

std::vector<fs::path> Provisioner::runtime_binary_candidates() const {
  const fs::path& root = paths.runtime_root;
  std::vector<fs::path> candidates{
      root / "ondrel-agent" / "venv" / "bin" / "ondrel",
      root / ".ondrel" / "ondrel-agent" / "venv" / "bin" / "ondrel",
      root / ".ondrel" / "bin" / "ondrel",
      paths.runtime_local_bin_dir() / "ondrel",
  };
  for (const auto& home : runtime_home_candidates()) {
    candidates.push_back(home / ".ondrel" / "ondrel-agent" / "venv" / "bin" / "ondrel");
    candidates.push_back(home / ".ondrel" / "bin" / "ondrel");
    candidates.push_back(home / ".local" / "bin" / "ondrel");
  }
  candidates.push_back(common::platform_paths::default_cli_executable_path());
  candidates.emplace_back("/usr/bin/ondrel");
  return candidates;
}

std::optional<fs::path> Provisioner::resolve_runtime_ondrel_binary() const {
  for (const auto& candidate : runtime_binary_candidates()) {
    if (auto program = examine_runtime_candidate(candidate)) return program;
  }
  return std::nullopt;
}

}  // namespace velk::provisioner

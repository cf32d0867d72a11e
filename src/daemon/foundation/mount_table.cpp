#include "daemon/foundation/mount_table.h"

#include <charconv>

#include "common/file_reader.h"

namespace velk::daemon::foundation {

namespace {

// The next field of `line` (fields are split by one blank each), taken off its front.
std::string_view take_field(std::string_view& line) {
  const auto end = line.find(' ');
  const std::string_view field = line.substr(0, end);
  line = end == std::string_view::npos ? std::string_view() : line.substr(end + 1);
  return field;
}

bool is_octal(char c) { return c >= '0' && c <= '7'; }

// The kernel writes a blank, a tab, a line feed and a backslash of a path as "\" and three octal
// digits; anything else stands as it is.
std::string unescaped(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 3 < text.size() && is_octal(text[i + 1]) && is_octal(text[i + 2]) &&
        is_octal(text[i + 3])) {
      out.push_back(static_cast<char>(((text[i + 1] - '0') << 6) | ((text[i + 2] - '0') << 3) | (text[i + 3] - '0')));
      i += 3;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

}  // namespace

std::optional<MountLine> parse_mount_line(std::string_view line) {
  MountLine out;
  const std::string_view id = take_field(line);
  const auto [end, ec] = std::from_chars(id.data(), id.data() + id.size(), out.id);
  if (ec != std::errc() || id.empty() || end != id.data() + id.size()) return std::nullopt;
  (void)take_field(line);  // parent
  (void)take_field(line);  // major:minor
  (void)take_field(line);  // root within its file system
  const std::string_view point = take_field(line);
  if (point.empty() || point.front() != '/') return std::nullopt;
  // The optional tags end at a lone "-"; the type follows.
  const auto dash = line.find(" - ");
  if (dash == std::string_view::npos) return std::nullopt;
  std::string_view rest = line.substr(dash + 3);
  out.type = take_field(rest);
  if (out.type.empty()) return std::nullopt;
  out.point = unescaped(point);
  return out;
}

std::optional<std::string> read_mount_table() {
  auto table = common::read_file_bytes("/proc/self/mountinfo", {.limit = kMountTableLimit});
  if (!table) return std::nullopt;
  return std::move(*table);
}

std::vector<std::string> mount_points_within(std::string_view table, std::string_view folder) {
  while (folder.size() > 1 && folder.back() == '/') folder.remove_suffix(1);
  std::vector<std::string> found;
  if (folder.empty() || folder.front() != '/') return found;
  // "/" holds every mount point; any other folder those that go on past it with a separator.
  const std::size_t skip = folder.size() == 1 ? 1 : folder.size() + 1;
  while (!table.empty()) {
    const auto end = table.find('\n');
    const auto line = parse_mount_line(table.substr(0, end));
    table = end == std::string_view::npos ? std::string_view() : table.substr(end + 1);
    if (!line || !line->point.starts_with(folder)) continue;
    if (line->point.size() == folder.size()) {
      found.emplace_back();
    } else if (folder.size() == 1 || line->point[folder.size()] == '/') {
      std::string below = line->point.substr(std::min(skip, line->point.size()));
      while (!below.empty() && below.back() == '/') below.pop_back();
      found.push_back(std::move(below));
    }
  }
  return found;
}

}  // namespace velk::daemon::foundation

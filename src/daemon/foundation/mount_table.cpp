#include "daemon/foundation/mount_table.h"

#include <charconv>

#include "common/file_reader.h"

namespace velk::daemon::foundation {

namespace {

// The text before the first `separator`, taken off `rest`.
std::string_view take_until(std::string_view& rest, char separator) {
  const auto end = rest.find(separator);
  const std::string_view head = rest.substr(0, end);
  rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
  return head;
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

// Overlay's own list: ':' between layers ("::" before data-only ones), a backslash taking the
// next character as it is.
void add_layer_list(std::string_view list, std::vector<std::string>& layers) {
  std::string layer;
  for (std::size_t i = 0; i < list.size(); ++i) {
    if (list[i] == '\\' && i + 1 < list.size()) {
      layer += list[++i];
    } else if (list[i] == ':') {
      if (!layer.empty()) layers.push_back(std::move(layer));
      layer.clear();
    } else {
      layer += list[i];
    }
  }
  if (!layer.empty()) layers.push_back(std::move(layer));
}

}  // namespace

std::optional<MountLine> parse_mount_line(std::string_view line) {
  MountLine out;
  const std::string_view id = take_until(line, ' ');
  const auto [end, ec] = std::from_chars(id.data(), id.data() + id.size(), out.id);
  if (ec != std::errc() || id.empty() || end != id.data() + id.size()) return std::nullopt;
  (void)take_until(line, ' ');  // parent
  (void)take_until(line, ' ');  // major:minor
  (void)take_until(line, ' ');  // root within its file system
  const std::string_view point = take_until(line, ' ');
  if (point.empty() || point.front() != '/') return std::nullopt;
  // The optional tags end at a lone "-"; the type follows.
  const auto dash = line.find(" - ");
  if (dash == std::string_view::npos) return std::nullopt;
  std::string_view rest = line.substr(dash + 3);
  out.type = take_until(rest, ' ');
  if (out.type.empty()) return std::nullopt;
  (void)take_until(rest, ' ');  // source
  out.super_options = take_until(rest, ' ');
  out.point = unescaped(point);
  return out;
}

std::optional<MountLine> find_mount(std::string_view table, std::uint64_t id) {
  while (!table.empty()) {
    const std::string_view line = take_until(table, '\n');
    std::uint64_t line_id = 0;
    const auto [after_id, ec] = std::from_chars(line.data(), line.data() + line.size(), line_id);
    if (ec != std::errc() || after_id == line.data() || line_id != id) continue;
    return parse_mount_line(line);
  }
  return std::nullopt;
}

std::optional<std::vector<std::string>> overlay_layers(std::string_view super_options) {
  std::vector<std::string> lower, upper;
  while (!super_options.empty()) {
    std::string_view value = take_until(super_options, ',');
    const std::string_view name = take_until(value, '=');
    if (name == "lowerdir") {
      add_layer_list(unescaped(value), lower);
    } else if (name == "lowerdir+" || name == "datadir+") {
      if (!value.empty()) lower.push_back(unescaped(value));
    } else if ((name == "upperdir" || name == "workdir") && !value.empty()) {
      upper.push_back(unescaped(value));
    }
  }
  if (lower.empty()) return std::nullopt;
  lower.insert(lower.end(), upper.begin(), upper.end());
  return lower;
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

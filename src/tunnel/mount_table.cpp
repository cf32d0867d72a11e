#include "tunnel/mount_table.h"

#include <charconv>

namespace velk::tunnel {

namespace {

// The text before the first `separator`, taken off `rest`.
std::string_view take_until(std::string_view& rest, char separator) {
  const auto end = rest.find(separator);
  const std::string_view head = rest.substr(0, end);
  rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
  return head;
}

bool octal_digit(char c) { return c >= '0' && c <= '7'; }

// The table shows ' ', ',', '\t', '\n' and '\\' of a name as "\ooo".
std::string without_octal_escapes(std::string_view text) {
  std::string plain;
  plain.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\\' && i + 3 < text.size() && octal_digit(text[i + 1]) && octal_digit(text[i + 2]) &&
        octal_digit(text[i + 3])) {
      plain += static_cast<char>((text[i + 1] - '0') * 64 + (text[i + 2] - '0') * 8 + (text[i + 3] - '0'));
      i += 3;
    } else {
      plain += text[i];
    }
  }
  return plain;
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

std::optional<MountLine> find_mount(std::string_view table, std::uint64_t id) {
  while (!table.empty()) {
    const std::string_view line = take_until(table, '\n');
    // "ID PARENT MAJOR:MINOR ROOT POINT OPTIONS [TAGS...] - TYPE SOURCE SUPER-OPTIONS"
    std::uint64_t line_id = 0;
    const auto [after_id, ec] = std::from_chars(line.data(), line.data() + line.size(), line_id);
    if (ec != std::errc() || after_id == line.data() || line_id != id) continue;
    const auto dash = line.find(" - ");
    if (dash == std::string_view::npos) return std::nullopt;
    std::string_view fields = line.substr(dash + 3);
    const std::string_view type = take_until(fields, ' ');
    (void)take_until(fields, ' ');  // the source
    if (type.empty()) return std::nullopt;
    return MountLine{type, take_until(fields, ' ')};
  }
  return std::nullopt;
}

std::optional<std::vector<std::string>> overlay_layers(std::string_view super_options) {
  std::vector<std::string> lower, upper;
  while (!super_options.empty()) {
    std::string_view value = take_until(super_options, ',');
    const std::string_view name = take_until(value, '=');
    if (name == "lowerdir") {
      add_layer_list(without_octal_escapes(value), lower);
    } else if (name == "lowerdir+" || name == "datadir+") {
      if (!value.empty()) lower.push_back(without_octal_escapes(value));
    } else if ((name == "upperdir" || name == "workdir") && !value.empty()) {
      upper.push_back(without_octal_escapes(value));
    }
  }
  if (lower.empty()) return std::nullopt;
  lower.insert(lower.end(), upper.begin(), upper.end());
  return lower;
}

}  // namespace velk::tunnel

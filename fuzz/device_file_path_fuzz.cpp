// The file manager's path and name rules. The first byte picks the mode, the rest is the path.
// A display path never holds a ".." or empty component, an Ondrel one never begins with "/" and a
// full one always does; normalising a display path again gives it back (unless a name keeps blanks
// at its edges); its parent is a prefix
// of it; a name that passes is one segment.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "daemon/bridges/device_file_rules.h"
#include "daemon/foundation/utf8_text.h"

namespace {

using velk::daemon::bridges::DeviceFileMode;
namespace bridges = velk::daemon::bridges;

void check(bool ok) {
  if (!ok) std::abort();
}

void check_display(DeviceFileMode mode, const std::string& display) {
  const bool full = mode == DeviceFileMode::Full;
  check(full == display.starts_with('/'));
  check(display.find('\\') == std::string::npos && display.find('\0') == std::string::npos);
  if (display.empty() || display == "/") return;
  std::size_t at = full ? 1 : 0;
  while (at <= display.size()) {
    const std::size_t slash = std::min(display.find('/', at), display.size());
    const std::string_view part(display.data() + at, slash - at);
    check(!part.empty() && part != "." && part != "..");
    at = slash + 1;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const DeviceFileMode mode = (data[0] & 1) != 0 ? DeviceFileMode::Full : DeviceFileMode::Ondrel;
  const std::string_view path(reinterpret_cast<const char*>(data) + 1, size - 1);
  const std::string_view mode_text = bridges::device_file_mode_text(mode);

  auto display = bridges::normalize_device_file_path(mode, path);
  auto parent = bridges::device_file_parent_path(mode_text, path);
  check(display.has_value() == parent.has_value());
  if (display) {
    check_display(mode, *display);
    auto again = bridges::normalize_device_file_path(mode, *display);
    // A name may keep blanks at its edges ("./ x" gives " x"), which a second pass would trim.
    if (velk::daemon::foundation::trim_whitespace(*display) == *display) check(again.has_value() && *again == *display);
    check_display(mode, *parent);
    check(display->starts_with(*parent));
    (void)bridges::device_file_root_label(mode, *display);
    if (mode == DeviceFileMode::Full) {
      // Display paths compare as real paths do: a path inside a tree is refused with that tree.
      (void)bridges::reject_restricted_full_filesystem_path(*display);
      check(bridges::ensure_path_inside_root("/", *display).has_value());
    }
  } else {
    check(!display.error().to_string().empty());
  }
  (void)bridges::ensure_path_inside_root(std::string(path), "/var/lib");
  if (bridges::validate_device_file_name(path)) {
    check(path.find('/') == std::string_view::npos && path.find('\\') == std::string_view::npos);
  }
  (void)bridges::normalize_device_file_mode(path);
  return 0;
}

#include "provisioner/text_file_reading.h"

#include "common/file_reader.h"

namespace velk::provisioner {

daemon::foundation::Result<std::string> read_utf8_text_file(const std::filesystem::path& path) {
  auto text = common::read_utf8_file(path);
  if (!text) return daemon::foundation::fail(daemon::foundation::DaemonError::io_text(std::move(text.error().text)));
  return std::move(*text);
}

daemon::foundation::Result<std::optional<std::string>> read_utf8_text_file_if_present(const std::filesystem::path& path) {
  auto text = common::read_utf8_file_if_present(path);
  if (!text) return daemon::foundation::fail(daemon::foundation::DaemonError::io_text(std::move(text.error().text)));
  return std::move(*text);
}

}  // namespace velk::provisioner

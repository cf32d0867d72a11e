#include "provisioner/text_file_reading.h"

#include "common/file_reader.h"

namespace velk::provisioner {

std::expected<std::string, std::string> read_utf8_text_file(const std::filesystem::path& path) {
  auto text = common::read_utf8_file(path);
  if (!text) return std::unexpected(std::move(text.error().text));
  return std::move(*text);
}

}  // namespace velk::provisioner

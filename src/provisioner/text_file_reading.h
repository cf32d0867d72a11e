#pragma once
// Reading a whole file as UTF-8 text, with the OS error text on failure.

#include <expected>
#include <filesystem>
#include <string>

namespace velk::provisioner {

// The file's bytes when they are valid UTF-8. Failure: the OS error text ("Is a directory
// (os error 21)") or "stream did not contain valid UTF-8".
std::expected<std::string, std::string> read_utf8_text_file(const std::filesystem::path& path);

}  // namespace velk::provisioner

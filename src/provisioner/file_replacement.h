#pragma once
// Replacing a file's content through a temporary sibling and a rename, keeping what the old file
// had: its owner, group and mode.

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace velk::provisioner {

// A missing file is created with the process's default mode (0666 before the umask); the folder
// is not created. A link is followed and its target replaced. Where the owner or group cannot be
// kept (not running as root), the file is rewritten in place instead. Failure: the OS error text.
std::expected<void, std::string> replace_file_keeping_attributes(const std::filesystem::path& path,
                                                                 std::string_view content);

}  // namespace velk::provisioner

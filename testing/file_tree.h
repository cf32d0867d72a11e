#pragma once
// What a folder holds, for tests that check that an install, a rollback or a refusal left files
// exactly as they were.

#include <filesystem>
#include <map>
#include <string>

namespace velk::testing {

// Every regular file below `root` with its bytes, and every symbolic link as "link -> {target}",
// keyed by the path relative to `root`. Empty when `root` does not exist.
std::map<std::string, std::string> tree_contents(const std::filesystem::path& root);

}  // namespace velk::testing

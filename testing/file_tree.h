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

// Makes the folder `top` holding a chain of `depth` nested folders ("d/d/…/d") with a file at
// the bottom, walked down through descriptors so that no path grows past PATH_MAX. Throws
// std::runtime_error on failure.
void make_folder_chain(const std::filesystem::path& top, std::size_t depth);

// Makes `folders` folders "s0", "s1", … in `top` (made with its parents), each holding
// `files_each` files "f0", "f1", … of one byte. Throws std::runtime_error on failure.
void make_wide_tree(const std::filesystem::path& top, std::size_t folders, std::size_t files_each);

}  // namespace velk::testing

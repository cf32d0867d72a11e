#pragma once
// Finding the runtime's command-line program: candidate places, and shell wrappers followed to
// the program they exec.

#include <filesystem>
#include <optional>
#include <string_view>

namespace velk::provisioner {

inline constexpr int kMaxWrapperTargets = 5;
inline constexpr std::size_t kShebangProbeBytes = 128;

// Whether the file's "#!" line names sh, bash, dash, zsh or ksh (directly or through env).
bool is_shell_script(const std::filesystem::path& path);

// The program a wrapper script execs: the first "exec" line naming a quoted path or an
// absolute one.
std::optional<std::filesystem::path> parse_wrapper_exec_target(const std::filesystem::path& wrapper);

// Equal component by component, or equal once both are made canonical.
bool paths_equal_or_same_file(const std::filesystem::path& a, const std::filesystem::path& b);

// The path's components with empty and "." ones dropped (a trailing separator does not count).
std::filesystem::path component_normal(const std::filesystem::path& path);

// The program one candidate leads to: the canonical regular file, following at most five wrapper
// targets; none when the candidate fails.
std::optional<std::filesystem::path> examine_runtime_candidate(const std::filesystem::path& candidate);

}  // namespace velk::provisioner

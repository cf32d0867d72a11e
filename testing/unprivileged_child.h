#pragma once
// Permission checks in a test that CI runs as root. Root passes every permission check, so a test
// of a denial runs its check in a forked child that cannot override permissions.

#include <filesystem>
#include <functional>
#include <string>

namespace velk::testing {

// The account a root test run drops to: "nobody".
inline constexpr unsigned kUnprivilegedId = 65534;

// Runs `check` in a forked child and gives back the text it returned. As root, `folder` (which
// must be reachable by anyone) is first handed to kUnprivilegedId and the child drops to that
// account, so it works in `folder` as its owner; any other account runs the child as itself. A
// child that cannot drop its rights, throws or dies gives a text saying so.
std::string run_unprivileged(const std::filesystem::path& folder, const std::function<std::string()>& check);

}  // namespace velk::testing

#pragma once
// A mount namespace of the test process's own whose temporary folder is a fresh tmpfs: a test that
// removes trees (the removal walk, and every job or program that runs it) can then reach only its own
// files whatever a fault in the walk makes it climb to, since the walk never crosses a mount and
// nothing outside the tmpfs lies below it. The tmpfs covers a new empty folder made below $TMPDIR
// (else /tmp), and TMPDIR then names it: the checkout, the build folder and whatever else the
// temporary folder holds stay in sight, wherever they lie. Gone with the process's last child.

#include <filesystem>
#include <string>

namespace velk::testing {

// Takes the namespace, mounts the tmpfs and points TMPDIR at it; for a program's start, before any
// thread starts (a thread keeps the namespace it had). As root, a mount namespace alone; otherwise
// in a user namespace that maps this account to itself. The reason it failed, or "".
std::string enter_private_tmp();

// Unmounts the tmpfs and removes the folder it covered, at the program's end (a program that dies
// leaves that empty folder behind). The reason it failed, or "".
std::string leave_private_tmp();

// Whether `folder` is the root of a tmpfs, and this process in a mount namespace of its own:
// what enter_private_tmp made of the temporary folder. The reason it is not, or "".
std::string private_tmp_failure(const std::filesystem::path& folder);

}  // namespace velk::testing

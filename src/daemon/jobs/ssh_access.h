#pragma once
// Managed SSH access for the "velk" account: the cloud's one public key in a marked block of
// "/home/velk/.ssh/authorized_keys" (below the system root), every other line kept. The account
// owns its home, so nothing below "/home/velk" is followed: the ".ssh" folder is opened without
// following a link and every later step works through that descriptor.

#include <string>
#include <string_view>

#include "daemon/foundation/daemon_error.h"

namespace velk::daemon::jobs {

inline constexpr std::string_view kManagedSshStartMarker = "# velk-cloud-managed-ssh:start";
inline constexpr std::string_view kManagedSshEndMarker = "# velk-cloud-managed-ssh:end";
inline constexpr std::string_view kManagedSshHome = "/home/velk";
inline constexpr std::string_view kManagedSshUser = "velk";

// systemctl "is-active" "ssh.service", else "sshd.service"; neither active is an error.
foundation::Status ensure_ssh_service_is_active(const std::string& systemctl);

// The text without its managed blocks (CRLF read as LF); an unclosed start marker and all after it
// stay. A non-empty result ends with one line feed more than the joined lines.
std::string strip_managed_ssh_key_blocks(std::string_view text);

// The trimmed key must be one OpenSSH public-key line: a known key type, its canonical Base64
// blob naming that same type, an optional comment; no control character, no options prefix.
foundation::Status check_managed_ssh_public_key(std::string_view public_key);

// Checks the key, then replaces the managed block (or adds it at the end) with the trimmed key.
// The folder ends 0700, the file 0600; owners are left alone.
foundation::Status install_managed_ssh_key(std::string_view public_key);

// Strips the managed block; a file left empty is removed, a missing one is fine.
foundation::Status remove_managed_ssh_key();

// Replaces the authorized keys file with `text` (0600 from creation, through a fresh temporary
// "authorized_keys.tmp" renamed over it), creating ".ssh" with 0700 when missing.
foundation::Status write_authorized_keys_file(std::string_view text);

}  // namespace velk::daemon::jobs

#include "daemon/jobs/ssh_access.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <optional>
#include <vector>

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/file_reader.h"
#include "daemon/foundation/atomic_file.h"
#include "daemon/foundation/base64.h"
#include "daemon/foundation/command_runner.h"
#include "daemon/foundation/descriptor_paths.h"
#include "daemon/foundation/system_root.h"
#include "daemon/foundation/text.h"
#include "daemon/foundation/utf8_text.h"

namespace velk::daemon::jobs {
namespace {

using foundation::DaemonError;
using foundation::FileDescriptor;
using foundation::Status;
using foundation::io_failure;
using foundation::trimmed;

constexpr const char* kSshDir = ".ssh";
constexpr const char* kAuthorizedKeys = "authorized_keys";
constexpr const char* kAuthorizedKeysTemp = "authorized_keys.tmp";
constexpr std::size_t kAuthorizedKeysReadLimit = std::size_t{1} << 20;
constexpr std::string_view kKeyLineError = "managed SSH public key must be a single OpenSSH public key line";

constexpr std::array kSshKeyTypes = {std::string_view{"ssh-ed25519"},
                                     std::string_view{"ssh-rsa"},
                                     std::string_view{"ecdsa-sha2-nistp256"},
                                     std::string_view{"ecdsa-sha2-nistp384"},
                                     std::string_view{"ecdsa-sha2-nistp521"},
                                     std::string_view{"sk-ssh-ed25519@openssh.com"},
                                     std::string_view{"sk-ecdsa-sha2-nistp256@openssh.com"}};

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// The next field and the rest after the blanks that end it.
std::pair<std::string_view, std::string_view> next_field(std::string_view text) {
  std::size_t end = 0;
  while (end < text.size() && !is_blank(text[end])) ++end;
  std::size_t rest = end;
  while (rest < text.size() && is_blank(text[rest])) ++rest;
  return {text.substr(0, end), text.substr(rest)};
}

// "/home/velk", followed as the account's home is looked up; a missing one is the account error.
foundation::Result<FileDescriptor> open_home() {
  const auto home = foundation::system_path(kManagedSshHome);
  FileDescriptor fd(::open(home.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd) return fd;
  if (errno == ENOENT || errno == ENOTDIR) {
    return foundation::fail_message(fmt::format(
        "Managed SSH user home '{}' was not found; create the {} account before installing a cloud-managed SSH key.",
        home.string(), kManagedSshUser));
  }
  return io_failure(errno);
}

// ".ssh" below the home, never through a link; created 0700 when `create` and missing. None when
// it is missing and not created.
foundation::Result<std::optional<FileDescriptor>> open_ssh_dir(int home_fd, bool create) {
  if (create && ::mkdirat(home_fd, kSshDir, 0700) != 0 && errno != EEXIST) return io_failure(errno);
  auto dir = foundation::open_name_below(home_fd, kSshDir, O_RDONLY | O_DIRECTORY);
  if (!dir) {
    if (dir.error().error_number() == ENOENT && !create) return std::nullopt;
    return std::unexpected(std::move(dir).error());
  }
  if (::fchmod(dir->get(), 0700) != 0) return io_failure(errno);
  return std::optional<FileDescriptor>(std::move(*dir));
}

// The file's text; none when it does not exist. A link at the name is refused.
foundation::Result<std::optional<std::string>> read_authorized_keys(int ssh_fd) {
  auto file = foundation::open_name_below(ssh_fd, kAuthorizedKeys, O_RDONLY | O_NONBLOCK);
  if (!file) {
    if (file.error().error_number() == ENOENT) return std::nullopt;
    return std::unexpected(std::move(file).error());
  }
  // The reader's checks (regular file, cap, UTF-8) on the descriptor already opened.
  auto text = common::read_utf8_file(fmt::format("/proc/self/fd/{}", file->get()),
                                     {.limit = kAuthorizedKeysReadLimit, .follow_links = true});
  if (!text) {
    if (text.error().kind == common::FileReadError::Kind::Os) return io_failure(text.error().error_number);
    return std::unexpected(DaemonError::io_text(text.error().reason));
  }
  return std::optional<std::string>(std::move(*text));
}

Status write_authorized_keys_at(int ssh_fd, std::string_view text) {
  return foundation::write_file_atomically_at(ssh_fd, kAuthorizedKeys, text, kAuthorizedKeysTemp, 0600);
}

}  // namespace

Status ensure_ssh_service_is_active(const std::string& systemctl) {
  for (const char* unit : {"ssh.service", "sshd.service"}) {
    if (foundation::run_command_blocking(systemctl, {"is-active", unit})) return {};
  }
  return foundation::fail_message(
      "Neither ssh.service nor sshd.service is active on this Ondrel Agent. Enable the device SSH service before "
      "installing a cloud-managed SSH key.");
}

std::string strip_managed_ssh_key_blocks(std::string_view text) {
  std::string unix_text;
  unix_text.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    unix_text += text[i];
  }
  std::vector<std::string_view> lines;
  std::string_view rest = unix_text;
  while (true) {
    const auto end = rest.find('\n');
    lines.push_back(rest.substr(0, end));
    if (end == std::string_view::npos) break;
    rest.remove_prefix(end + 1);
  }
  const auto is_marker = [](std::string_view line, std::string_view marker) {
    return foundation::trim_whitespace(line) == marker;
  };
  // Deleting a block never moves an earlier start marker, so the next scan can begin where this one stood.
  for (std::size_t i = 0; i < lines.size();) {
    if (!is_marker(lines[i], kManagedSshStartMarker)) {
      ++i;
      continue;
    }
    std::size_t end = i + 1;
    while (end < lines.size() && !is_marker(lines[end], kManagedSshEndMarker)) ++end;
    if (end == lines.size()) break;
    lines.erase(lines.begin() + static_cast<std::ptrdiff_t>(i), lines.begin() + static_cast<std::ptrdiff_t>(end) + 1);
  }
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out += '\n';
    out += lines[i];
  }
  if (!out.empty()) out += '\n';
  return out;
}

Status check_managed_ssh_public_key(std::string_view public_key) {
  const std::string key = trimmed(public_key);
  const auto refused = [] { return foundation::fail_message(std::string(kKeyLineError)); };
  for (unsigned char c : key) {
    if (c < 0x20 || c == 0x7f) return refused();
  }
  const auto [type, after_type] = next_field(key);
  const auto [blob_text, comment] = next_field(after_type);
  (void)comment;  // free text
  if (std::find(kSshKeyTypes.begin(), kSshKeyTypes.end(), type) == kSshKeyTypes.end()) return refused();
  auto blob = foundation::secret_base64_decode(blob_text);
  if (!blob || blob->size() < 4 + type.size()) return refused();
  const auto byte = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>((*blob)[i])); };
  const std::uint32_t name_length = byte(0) << 24 | byte(1) << 16 | byte(2) << 8 | byte(3);
  if (name_length != type.size() || std::string_view(*blob).substr(4, type.size()) != type) return refused();
  return {};
}

Status install_managed_ssh_key(std::string_view public_key) {
  VELK_TRY(check_managed_ssh_public_key(public_key));
  const auto home = VELK_TRY(open_home());
  const auto ssh = std::move(*VELK_TRY(open_ssh_dir(home.get(), true)));
  const auto existing = VELK_TRY(read_authorized_keys(ssh.get()));
  std::string text = strip_managed_ssh_key_blocks(existing.value_or(""));
  while (!text.empty() && text.back() == '\n') text.pop_back();
  if (!text.empty()) text += '\n';
  text += fmt::format("{}\n{}\n{}\n", kManagedSshStartMarker, trimmed(public_key), kManagedSshEndMarker);
  VELK_TRY(write_authorized_keys_at(ssh.get(), text));
  if (::fchmod(ssh.get(), 0700) != 0) return io_failure(errno);
  return {};
}

Status remove_managed_ssh_key() {
  const auto home_path = foundation::system_path(kManagedSshHome);
  FileDescriptor home(::open(home_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!home) return errno == ENOENT ? Status{} : io_failure(errno);
  auto ssh = VELK_TRY(open_ssh_dir(home.get(), false));
  if (!ssh) return {};
  const auto existing = VELK_TRY(read_authorized_keys(ssh->get()));
  if (!existing) return {};
  const std::string text = strip_managed_ssh_key_blocks(*existing);
  if (text.empty()) {
    if (::unlinkat(ssh->get(), kAuthorizedKeys, 0) != 0 && errno != ENOENT) return io_failure(errno);
    return {};
  }
  VELK_TRY(write_authorized_keys_at(ssh->get(), text));
  if (::fchmod(ssh->get(), 0700) != 0) return io_failure(errno);
  return {};
}

Status write_authorized_keys_file(std::string_view text) {
  const auto home = VELK_TRY(open_home());
  const auto ssh = std::move(*VELK_TRY(open_ssh_dir(home.get(), true)));
  return write_authorized_keys_at(ssh.get(), text);
}

}  // namespace velk::daemon::jobs

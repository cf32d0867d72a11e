#include "daemon/gateway/session_snapshot.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <memory>
#include <utility>

#include "common/file_reader.h"
#include "daemon/bridges/ondrel_home.h"
#include "daemon/foundation/descriptor_paths.h"
#include "daemon/foundation/file_descriptor.h"
#include "daemon/foundation/text.h"
#include "daemon/foundation/utf8_text.h"
#include "daemon/providers/provider_kinds.h"

namespace velk::daemon::gateway {

using reports::CompleteGatewayTurnGeneratedFile;

namespace fs = std::filesystem;
using foundation::DaemonError;

namespace {

constexpr std::string_view kSessionsFolder = ".velk_data/Sessions";

constexpr std::array<std::pair<std::string_view, std::string_view>, 23> kContentTypes{{
    {"md", "text/markdown"},      {"sh", "text/x-shellscript"},   {"ts", "text/plain"},
    {"csv", "text/csv"},          {"css", "text/css"},            {"gif", "image/gif"},
    {"htm", "text/html"},         {"jpg", "image/jpeg"},          {"log", "text/plain"},
    {"sql", "text/plain"},        {"txt", "text/plain"},          {"pdf", "application/pdf"},
    {"png", "image/png"},         {"xml", "application/xml"},     {"yml", "application/yaml"},
    {"zip", "application/zip"},   {"html", "text/html"},          {"jpeg", "image/jpeg"},
    {"json", "application/json"}, {"text", "text/plain"},         {"toml", "application/toml"},
    {"webp", "image/webp"},       {"yaml", "application/yaml"},
}};

// The trimmed id, or empty when it cannot name one folder directly below "Sessions".
std::string session_folder_name(std::string_view session_id) {
  const std::string_view trimmed = foundation::trim_whitespace(session_id);
  if (trimmed.empty() || trimmed == "." || trimmed == ".." ||
      trimmed.find_first_of("/\\") != std::string_view::npos) {
    return {};
  }
  return std::string(trimmed);
}

std::uint64_t modified_ms(const struct stat& info) {
  if (info.st_mtim.tv_sec < 0) return 0;
  return static_cast<std::uint64_t>(info.st_mtim.tv_sec) * 1000 +
         static_cast<std::uint64_t>(info.st_mtim.tv_nsec / 1'000'000);
}

struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};

// Whether `path` is `root` or below it, component by component.
bool is_within(const fs::path& path, const fs::path& root) {
  auto p = path.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++p) {
    if (p == path.end() || *p != *r) return false;
  }
  return true;
}

}  // namespace

foundation::Status collect_gateway_session_file_snapshot(int folder_fd, const std::string& relative,
                                                         GatewaySessionFileSnapshot& snapshot) {
  // The listing takes its own descriptor; `folder_fd` stays the caller's.
  const int listing_fd = ::fcntl(folder_fd, F_DUPFD_CLOEXEC, 0);
  if (listing_fd < 0) return foundation::fail(DaemonError::io(errno));
  std::unique_ptr<DIR, DirCloser> dir(::fdopendir(listing_fd));
  if (!dir) {
    const int error = errno;
    ::close(listing_fd);
    return foundation::fail(DaemonError::io(error));
  }
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(dir.get());
    if (!entry) {
      if (errno != 0) return foundation::fail(DaemonError::io(errno));
      return {};
    }
    const std::string_view raw = entry->d_name;
    if (raw == "." || raw == "..") continue;
    const std::string name = foundation::decode_utf8_lossy(raw);
    const std::string path = relative.empty() ? name : relative + "/" + name;
    struct stat info {};
    if (::fstatat(folder_fd, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0) {
      return foundation::fail(DaemonError::io(errno));
    }
    if (S_ISREG(info.st_mode)) {
      snapshot.insert_or_assign(path, GatewaySessionFileSnapshotEntry{modified_ms(info),
                                                                     static_cast<std::uint64_t>(info.st_size)});
    } else if (S_ISDIR(info.st_mode)) {
      // A folder swapped for a link since the stat fails here and fails the walk.
      const auto child = VELK_TRY(foundation::open_name_below(folder_fd, entry->d_name, O_RDONLY | O_DIRECTORY));
      if (auto walked = collect_gateway_session_file_snapshot(child.get(), path, snapshot); !walked) return walked;
    }
  }
}

foundation::Result<GatewaySessionFileSnapshot> capture_gateway_session_file_snapshot_for_turn(
    std::string_view session_id) {
  const fs::path root = VELK_TRY(bridges::ensure_ondrel_home_root());
  const std::string name = session_folder_name(session_id);
  if (name.empty()) return GatewaySessionFileSnapshot{};
  const fs::path folder = root / kSessionsFolder / name;
  // Not there yet: the turn has made nothing in it.
  struct stat info {};
  if (::stat(folder.c_str(), &info) != 0) {
    if (common::names_nothing_there(errno)) return GatewaySessionFileSnapshot{};
    return foundation::io_failure(errno, folder.string());
  }
  std::error_code ec;
  const fs::path canonical_root = fs::canonical(root, ec);
  if (ec) return foundation::fail(DaemonError::io(ec));
  const fs::path canonical_folder = fs::canonical(folder, ec);
  if (ec) return foundation::fail(DaemonError::io(ec));
  if (!is_within(canonical_folder, canonical_root)) {
    return foundation::fail_message("resolved path escapes the Ondrel Home root");
  }
  // Opened from the root one component at a time, so nothing swapped in after the check is followed.
  foundation::FileDescriptor root_fd(::open(canonical_root.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!root_fd) return foundation::fail(DaemonError::io(errno));
  const auto folder_fd = VELK_TRY(foundation::open_path_below(root_fd.get(), canonical_folder.lexically_relative(canonical_root),
                                                               O_RDONLY | O_DIRECTORY));
  GatewaySessionFileSnapshot snapshot;
  VELK_TRY(collect_gateway_session_file_snapshot(folder_fd.get(), "", snapshot));
  return snapshot;
}

std::string_view gateway_generated_file_content_type(std::string_view relative_path) {
  constexpr std::string_view kDefault = "application/octet-stream";
  const auto slash = relative_path.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? relative_path : relative_path.substr(slash + 1);
  const auto dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0 || name == "..") return kDefault;
  const std::string extension = foundation::ascii_lower(name.substr(dot + 1));
  for (const auto& [known, type] : kContentTypes) {
    if (known == extension) return type;
  }
  return kDefault;
}

std::vector<CompleteGatewayTurnGeneratedFile> build_gateway_turn_generated_files(
    std::string_view session_id, const GatewaySessionFileSnapshot& before, const GatewaySessionFileSnapshot& after) {
  const std::string session(foundation::trim_whitespace(session_id));
  std::vector<CompleteGatewayTurnGeneratedFile> files;
  for (const auto& [relative, entry] : after) {
    const auto earlier = before.find(relative);
    if (earlier != before.end() && earlier->second == entry) continue;
    std::string_view path = relative;
    while (path.starts_with('/')) path.remove_prefix(1);
    files.push_back({std::string(kSessionsFolder) + "/" + session + "/" + std::string(path),
                     std::string(gateway_generated_file_content_type(relative)), entry.byte_count});
  }
  return files;
}

}  // namespace velk::daemon::gateway

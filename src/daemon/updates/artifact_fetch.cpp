#include "daemon/updates/artifact_fetch.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <limits>
#include <vector>

#include <boost/url/parse.hpp>
#include <fmt/format.h>

#include "common/file_reader.h"
#include "daemon/foundation/atomic_file.h"
#include "daemon/foundation/backup.h"
#include "daemon/foundation/request_signature.h"
#include "daemon/foundation/text.h"
#include "daemon/updates/update_download.h"

namespace velk::daemon::updates {

using foundation::fail_message;

namespace {

std::uint16_t default_port(std::string_view scheme) { return scheme == "https" ? 443 : scheme == "http" ? 80 : 0; }

// The staging file: unnamed (O_TMPFILE) where the file system allows it, else given a fresh name
// and unlinked at once, so that nothing of it stays on disk once its descriptor is closed.
foundation::Result<foundation::FileDescriptor> open_staging_file(const std::filesystem::path& staging_dir) {
  VELK_TRY(foundation::prepare_backup_dir(staging_dir));
  foundation::FileDescriptor file(::open(staging_dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
  if (file) return file;
  if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) return foundation::fail(foundation::DaemonError::io(errno));
  const std::string name = VELK_TRY(foundation::random_temp_name("artifact-"));
  const auto path = staging_dir / (name + ".download");
  file = foundation::FileDescriptor(::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!file) return foundation::fail(foundation::DaemonError::io(errno));
  ::unlink(path.c_str());
  return file;
}

// Writes the pieces to the staging file and hashes them on the way.
class StagingWriter {
 public:
  explicit StagingWriter(foundation::FileDescriptor file) : file_(std::move(file)) { crypto_hash_sha256_init(&hash_); }

  foundation::Status add(std::span<const char> piece) {
    if (const int error = foundation::write_all_bytes(file_.get(), std::string_view(piece.data(), piece.size())); error != 0) {
      return foundation::fail(foundation::DaemonError::io(error));
    }
    crypto_hash_sha256_update(&hash_, reinterpret_cast<const unsigned char*>(piece.data()), piece.size());
    size_ += piece.size();
    return {};
  }
  std::uint64_t size() const { return size_; }

  StagedArtifact finish() {
    unsigned char digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256_final(&hash_, digest);
    return StagedArtifact(std::move(file_), size_, foundation::hex_text(digest, sizeof digest, false));
  }

 private:
  foundation::FileDescriptor file_;
  crypto_hash_sha256_state hash_{};
  std::uint64_t size_ = 0;
};

}  // namespace

foundation::Result<std::optional<RemoteUpdateUrl>> parse_remote_update_url(std::string_view source, std::string_view label) {
  if (source.size() >= 7 && source.starts_with("http://")) {
    return fail_message(fmt::format("remote {} {} must use https", label, source));
  }
  if (source.size() < 8 || !source.starts_with("https://")) return std::optional<RemoteUpdateUrl>{};
  const auto parse_failure = [&](std::string_view error) {
    return fail_message(fmt::format("failed to parse remote {} {}: {}", label, source, error));
  };
  auto parsed = boost::urls::parse_absolute_uri(source);
  if (!parsed) return parse_failure(parsed.error().message());
  RemoteUpdateUrl url;
  url.scheme = foundation::ascii_lower(parsed->scheme());
  const std::string host = foundation::ascii_lower(parsed->encoded_host());
  if (host.empty()) return parse_failure("empty host");
  url.host = host;
  url.port = default_port(url.scheme);
  if (parsed->has_port() && !parsed->port().empty()) {
    const std::string_view text = parsed->port();
    unsigned value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc{} || end != text.data() + text.size() || value > std::numeric_limits<std::uint16_t>::max()) {
      return parse_failure("invalid port number");
    }
    url.port = static_cast<std::uint16_t>(value);
  }
  return std::optional(std::move(url));
}

bool same_remote_update_origin(const RemoteUpdateUrl& a, const RemoteUpdateUrl& b) {
  return a.scheme == b.scheme && a.host == b.host && a.port == b.port;
}

StagedArtifact::StagedArtifact(foundation::FileDescriptor file, std::uint64_t size, std::string sha256_hex)
    : file_(std::move(file)), size_(static_cast<std::size_t>(size)), sha256_hex_(std::move(sha256_hex)) {}

StagedArtifact::StagedArtifact(StagedArtifact&& other) noexcept
    : file_(std::move(other.file_)),
      size_(std::exchange(other.size_, 0)),
      mapping_(std::exchange(other.mapping_, nullptr)),
      sha256_hex_(std::move(other.sha256_hex_)) {}

StagedArtifact::~StagedArtifact() {
  if (mapping_ != nullptr) ::munmap(mapping_, size_);
}

foundation::Status StagedArtifact::map() {
  if (mapping_ != nullptr || size_ == 0) return {};
  void* mapped = ::mmap(nullptr, size_, PROT_READ, MAP_SHARED, file_.get(), 0);
  if (mapped == MAP_FAILED) return foundation::fail(foundation::DaemonError::io(errno));
  mapping_ = mapped;
  return {};
}

foundation::Result<StagedArtifact> load_update_artifact(std::string_view manifest_source, std::string_view artifact_source,
                                                        std::chrono::milliseconds timeout, const std::filesystem::path& staging_dir,
                                                        std::uint64_t cap) {
  const auto manifest = VELK_TRY(parse_remote_update_url(manifest_source, "manifest source"));
  const auto artifact = VELK_TRY(parse_remote_update_url(artifact_source, "artifact source"));
  if (!manifest && artifact) return fail_message("local update manifests may only reference local artifact paths");
  if (manifest && !artifact) {
    return fail_message("remote update manifests may only reference https artifact URLs from the same origin");
  }
  if (manifest && artifact) {
    if (manifest->scheme != "https" || artifact->scheme != "https") {
      return fail_message("remote update manifests and artifacts must use https");
    }
    if (!same_remote_update_origin(*manifest, *artifact)) {
      return fail_message(fmt::format("artifact source {} must share the same origin as manifest source {}", artifact_source,
                                      manifest_source));
    }
  }
  const auto too_large = [&] {
    return fail_message(fmt::format("update artifact from {} exceeds {}", artifact_source, download_cap_text(cap)));
  };
  StagingWriter staging(VELK_TRY(open_staging_file(staging_dir)));
  if (artifact) {
    // No Accept of our own: the artifact is whatever bytes the manifest names.
    auto fetched = stream_update_file(std::string(artifact_source), {}, timeout, cap,
                                      [&](std::span<const char> piece) { return staging.add(piece); });
    if (!fetched) {
      if (fetched.error().stage == DownloadError::Stage::TooLarge) return too_large();
      const bool reading = fetched.error().stage == DownloadError::Stage::Reading;
      return fail_message(fmt::format("failed to {} update artifact from {}: {}", reading ? "read" : "fetch", artifact_source,
                                      fetched.error().message));
    }
  } else {
    const auto read_failure = [&](std::string_view reason) {
      return fail_message(fmt::format("failed to read update artifact from {}: {}", artifact_source, reason));
    };
    auto opened = common::open_regular_file(std::filesystem::path(artifact_source));
    if (!opened) return read_failure(opened.error().reason);
    const foundation::FileDescriptor file(*opened);
    std::vector<char> piece(64 * 1024);
    for (;;) {
      const ssize_t n = ::read(file.get(), piece.data(), piece.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return read_failure(foundation::DaemonError::io(errno).detail());
      if (n == 0) break;
      if (staging.size() + static_cast<std::uint64_t>(n) > cap) return too_large();
      VELK_TRY(staging.add(std::span<const char>(piece.data(), static_cast<std::size_t>(n))));
    }
  }
  StagedArtifact staged = staging.finish();
  VELK_TRY(staged.map());
  return staged;
}

}  // namespace velk::daemon::updates

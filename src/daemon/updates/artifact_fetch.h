#pragma once
// Where an update artifact may come from, and fetching it: a local manifest names local files, a
// remote one only https artifacts of its own origin. An artifact is streamed to a staging file
// and capped, never held whole in memory.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "daemon/foundation/daemon_error.h"
#include "daemon/foundation/file_descriptor.h"

namespace velk::daemon::updates {

// A parsed https or http source in normalised form: scheme and host lower-cased, the port always
// set (the scheme's default when the text has none).
struct RemoteUpdateUrl {
  std::string scheme;
  std::optional<std::string> host;
  std::uint16_t port = 0;
  bool operator==(const RemoteUpdateUrl&) const = default;
};

// "http://..." fails ("remote {label} {source} must use https"); "https://..." is parsed; any
// other text (capital scheme letters, a relative path) is local: none.
foundation::Result<std::optional<RemoteUpdateUrl>> parse_remote_update_url(std::string_view source, std::string_view label);

bool same_remote_update_origin(const RemoteUpdateUrl& a, const RemoteUpdateUrl& b);

// The most an artifact may hold: more fails with "update artifact from {source} exceeds 1 GiB".
inline constexpr std::uint64_t kUpdateArtifactCap = std::uint64_t{1} << 30;

// An artifact in its staging file, a file without a name (0600) in the update folder, so that it
// goes with this object, or with the process at a crash. Its SHA-256 was computed as the bytes
// arrived; the bytes themselves are mapped read-only, never copied into memory.
class StagedArtifact {
 public:
  StagedArtifact(foundation::FileDescriptor file, std::uint64_t size, std::string sha256_hex);
  StagedArtifact(StagedArtifact&& other) noexcept;
  StagedArtifact& operator=(StagedArtifact&&) = delete;
  StagedArtifact(const StagedArtifact&) = delete;
  ~StagedArtifact();

  // Fails when the file cannot be mapped (`Io`).
  foundation::Status map();
  std::string_view bytes() const { return {static_cast<const char*>(mapping_), size_}; }
  const std::string& sha256_hex() const { return sha256_hex_; }

 private:
  foundation::FileDescriptor file_;
  std::size_t size_ = 0;
  void* mapping_ = nullptr;
  std::string sha256_hex_;
};

// The artifact after the origin rules, written to its staging file in `staging_dir` (created,
// root's alone) as it arrives: one GET for an https source, a read of the file for a local one,
// each up to `cap` bytes. Blocking.
foundation::Result<StagedArtifact> load_update_artifact(std::string_view manifest_source, std::string_view artifact_source,
                                                        std::chrono::milliseconds timeout,
                                                        const std::filesystem::path& staging_dir,
                                                        std::uint64_t cap = kUpdateArtifactCap);

}  // namespace velk::daemon::updates

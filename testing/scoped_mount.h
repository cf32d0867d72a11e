#pragma once
// A file system mounted for one test: a small tmpfs, or a bind mount of a file or folder. It is
// unmounted lazily when the object goes, whatever happened, so declare it after the TempDir it
// lies in (TempDir's removal would otherwise go into it).

#include <filesystem>
#include <string>

namespace velk::testing {

class ScopedMount {
 public:
  // A tmpfs of `mib` MiB at `at` (a folder, made when missing). Each file takes a page at least.
  static ScopedMount tmpfs(const std::filesystem::path& at, unsigned mib = 1);
  // `source` bind-mounted on `at` (both already there).
  static ScopedMount bind(const std::filesystem::path& source, const std::filesystem::path& at);
  // `source` bind-mounted read-only on `at`, as a data partition the kernel remounted read-only
  // after an error: every write below it fails with EROFS. read_only: the file or folder on itself.
  static ScopedMount read_only_bind(const std::filesystem::path& source, const std::filesystem::path& at);
  static ScopedMount read_only(const std::filesystem::path& at);

  // Fills the file system below `folder` with one file, "filler", until a write meets ENOSPC.
  static bool fill(const std::filesystem::path& folder);

  ScopedMount(ScopedMount&& other) noexcept;
  ScopedMount& operator=(ScopedMount&&) = delete;
  ~ScopedMount();

  bool mounted() const { return failure_.empty(); }
  // Why mounting failed ("tmpfs at /x: Operation not permitted"), for a skip message.
  const std::string& failure() const { return failure_; }

 private:
  ScopedMount(std::filesystem::path at, std::string failure) : at_(std::move(at)), failure_(std::move(failure)) {}
  std::filesystem::path at_;
  std::string failure_;
};

}  // namespace velk::testing

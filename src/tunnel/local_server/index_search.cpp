// Where a project's pages are found: the serve root (the folder itself, "dist" or a "browser"
// folder below "frontend/dist") and the index page, the first candidate that is whole, valid
// UTF-8 and small enough, checked by reading it. On a worker a candidate that would wait ends the
// search, so the blocking thread starts it again without the worker having looked further.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>

#include "common/utf8.h"
#include "daemon/foundation/descriptor_paths.h"
#include "daemon/foundation/kernel_calls.h"
#include "tunnel/local_server/static_site.h"

namespace velk::tunnel {

namespace fs = std::filesystem;
using daemon::foundation::FileDescriptor;
using daemon::foundation::LookupMode;

namespace {

constexpr std::size_t kChunk = 64 * 1024;

// Why a file's text was not taken: not text, a read that would wait, or a read that failed.
enum class TextCheck { Valid, Invalid, WouldWait, Failed };

// Reads the file's first `size` bytes in chunks and checks they are valid UTF-8, holding no more
// than one chunk besides `keep`; `length` gets the number of bytes checked (fewer where the file
// shrank). The first chunk is read into `keep` where one is given, `kept` its bytes, so that the
// page need not be read again to be sent. Unless it may `block`, it is read as a worker may
// (read_on_worker). After a failed read errno is its error.
TextCheck check_utf8(const OpenedFile& file, std::uint64_t size, bool block, std::span<char> keep,
                     std::uint64_t* length, std::size_t* kept) {
  using daemon::foundation::ReadWait;
  std::array<char, kChunk + 4> buffer;
  std::size_t carried = 0;  // the start of a character cut by the chunk's end
  std::uint64_t total = 0;
  *kept = 0;
  while (total < size) {
    const bool first = total == 0 && !keep.empty();
    char* into = first ? keep.data() : buffer.data() + carried;
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(first ? keep.size() : kChunk, size - total));
    const ssize_t n = block ? daemon::foundation::read_at(file.fd.get(), into, want, total, ReadWait::Yes)
                            : read_on_worker(file, into, want, total);
    if (n < 0) return !block && errno == EAGAIN ? TextCheck::WouldWait : TextCheck::Failed;
    if (n == 0) break;
    total += static_cast<std::uint64_t>(n);
    if (first) *kept = static_cast<std::size_t>(n);
    const std::string_view bytes(first ? keep.data() : buffer.data(), (first ? 0 : carried) + static_cast<std::size_t>(n));
    const auto scan = common::scan_utf8_prefix(bytes);
    if (scan.whole != bytes.size() && !scan.cut) return TextCheck::Invalid;
    carried = bytes.size() - scan.whole;
    std::copy(bytes.begin() + static_cast<std::ptrdiff_t>(scan.whole), bytes.end(), buffer.begin());
  }
  if (carried != 0) return TextCheck::Invalid;
  *length = total;
  return TextCheck::Valid;
}

}  // namespace

fs::path ProjectTree::serve_root() const {
  if (serve_root_) return *serve_root_;
  auto root = find_serve_root();
  if (!would_wait_) serve_root_ = root;
  return root;
}

fs::path ProjectTree::find_serve_root() const {
  // The folder itself when it has an index page, else "dist", else a "browser" folder below
  // "frontend/dist", else the folder itself. So without "dist" and "frontend/dist" the index page
  // needs no look, and the usual folder costs two failed lookups.
  const bool dist = is_directory("dist");
  const bool frontend = !dist && is_directory("frontend/dist");
  if (!dist && !frontend) return {};
  unsigned type = 0;
  std::uint64_t size = 0;
  auto index = open_inside("index.html", O_PATH);
  if (!index && !would_wait_) note_failure(errno, "index.html");
  if (index && describe(index.get(), "index.html", &type, &size) && type == S_IFREG) return {};
  if (dist) return "dist";
  for (const auto& name : list("frontend/dist")) {
    const fs::path browser = fs::path("frontend/dist") / name / "browser";
    if (is_directory(browser)) return browser;
  }
  return {};
}

std::optional<OpenedFile> ProjectTree::page_at(const fs::path& candidate, std::span<char> start,
                                               std::size_t* start_read) const {
  auto file = open_file(candidate);
  if (!file || file->size > kIndexPageCap) return std::nullopt;
  // A worker checks a page no larger than this in one go; a larger one is a blocking thread's.
  if (mode_ == LookupMode::CachedOnly && file->size > kWorkerPageCheck) {
    would_wait_ = true;
    return std::nullopt;
  }
  std::uint64_t length = 0;
  std::size_t kept = 0;
  switch (check_utf8(*file, file->size, mode_ != LookupMode::CachedOnly, start, &length, &kept)) {
    case TextCheck::Valid:
      file->size = length;
      if (start_read) *start_read = kept;
      return file;
    case TextCheck::WouldWait:
      would_wait_ = true;
      return std::nullopt;
    case TextCheck::Failed:
      note_failure(errno, candidate);
      return std::nullopt;
    case TextCheck::Invalid:
      break;
  }
  return std::nullopt;
}

std::optional<OpenedFile> ProjectTree::index_page(std::span<char> start, std::size_t* start_read) const {
  // A candidate that cannot be read moves the search on, as a missing one does; the first such
  // failure is kept, so that it is logged where no candidate is the index. A candidate that would
  // wait ends the search: a later one is the answer only if it is not.
  const int failed_before = failure_;
  int skipped = 0;
  fs::path skipped_at;
  const auto moved_on = [&] {
    if (failure_ == failed_before) return;
    if (skipped == 0) skipped = failure_, skipped_at = failure_at_;
    failure_ = failed_before;
  };
  const auto found = [&](std::optional<OpenedFile> page) {
    if (!page && skipped != 0 && failure_ == 0) failure_ = skipped, failure_at_ = skipped_at;
    return page;
  };
  for (const char* candidate : {"index.html", "dist/index.html"}) {
    auto page = page_at(candidate, start, start_read);
    moved_on();
    if (page || would_wait_) return found(std::move(page));
  }
  const bool listed = is_directory("frontend/dist");
  moved_on();
  if (!listed || would_wait_) return found(std::nullopt);
  for (const auto& name : list("frontend/dist")) {
    auto page = page_at(fs::path("frontend/dist") / name / "browser" / "index.html", start, start_read);
    moved_on();
    if (page || would_wait_) return found(std::move(page));
  }
  moved_on();
  return found(std::nullopt);
}

namespace {

FileDescriptor open_folder_by_path(const fs::path& project_dir) {
  return FileDescriptor(::open(project_dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
}

}  // namespace

fs::path resolve_serve_root(const fs::path& project_dir) {
  const FileDescriptor folder = open_folder_by_path(project_dir);
  auto tree = ProjectTree::over(folder.get());
  if (!tree) return project_dir;
  const auto root = tree->serve_root();
  return root.empty() ? project_dir : project_dir / root;
}

std::optional<std::string> resolve_index_html(const fs::path& project_dir) {
  const FileDescriptor folder = open_folder_by_path(project_dir);
  auto tree = ProjectTree::over(folder.get());
  if (!tree) return std::nullopt;
  auto page = tree->index_page();
  if (!page) return std::nullopt;
  std::string text(page->size, '\0');
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::pread(page->fd.get(), text.data() + done, text.size() - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    done += static_cast<std::size_t>(n);
  }
  return text;
}

}  // namespace velk::tunnel

#include "testing/tarball_writer.h"

#include <archive.h>
#include <archive_entry.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <memory>
#include <stdexcept>

namespace velk::testing {

TarEntry TarEntry::file(std::string name, std::string content, mode_t mode) {
  return {std::move(name), Type::File, std::move(content), {}, mode};
}
TarEntry TarEntry::directory(std::string name, mode_t mode) { return {std::move(name), Type::Directory, {}, {}, mode}; }
TarEntry TarEntry::symlink(std::string name, std::string target) { return {std::move(name), Type::Symlink, {}, std::move(target), 0777}; }
TarEntry TarEntry::hardlink(std::string name, std::string target) { return {std::move(name), Type::Hardlink, {}, std::move(target), 0644}; }

namespace {

struct WriteFree {
  void operator()(archive* a) const { archive_write_free(a); }
};
struct EntryFree {
  void operator()(archive_entry* e) const { archive_entry_free(e); }
};

la_ssize_t append(archive*, void* data, const void* buffer, size_t length) {
  static_cast<std::string*>(data)->append(static_cast<const char*>(buffer), length);
  return static_cast<la_ssize_t>(length);
}

void check(archive* a, int r) {
  if (r < ARCHIVE_WARN) throw std::runtime_error(std::string("tarball writer: ") + archive_error_string(a));
}

}  // namespace

std::string make_tarball(const std::vector<TarEntry>& entries, bool gzip) {
  std::string out;
  std::unique_ptr<archive, WriteFree> a(archive_write_new());
  check(a.get(), archive_write_set_format_pax_restricted(a.get()));
  check(a.get(), gzip ? archive_write_add_filter_gzip(a.get()) : archive_write_add_filter_none(a.get()));
  check(a.get(), archive_write_set_bytes_in_last_block(a.get(), 1));
  check(a.get(), archive_write_open2(a.get(), &out, nullptr, append, nullptr, nullptr));
  for (const auto& e : entries) {
    std::unique_ptr<archive_entry, EntryFree> entry(archive_entry_new());
    archive_entry_copy_pathname(entry.get(), e.name.c_str());
    archive_entry_set_mtime(entry.get(), 1765584000, 0);
    switch (e.type) {
      case TarEntry::Type::File:
        archive_entry_set_filetype(entry.get(), AE_IFREG);
        archive_entry_set_size(entry.get(), static_cast<la_int64_t>(e.content.size()));
        break;
      case TarEntry::Type::Directory:
        archive_entry_set_filetype(entry.get(), AE_IFDIR);
        break;
      case TarEntry::Type::Symlink:
        archive_entry_set_filetype(entry.get(), AE_IFLNK);
        archive_entry_copy_symlink(entry.get(), e.link.c_str());
        break;
      case TarEntry::Type::Hardlink:
        archive_entry_set_filetype(entry.get(), AE_IFREG);
        archive_entry_copy_hardlink(entry.get(), e.link.c_str());
        break;
      case TarEntry::Type::CharDevice:
        archive_entry_set_filetype(entry.get(), AE_IFCHR);
        archive_entry_set_rdev(entry.get(), makedev(1, 3));
        break;
      case TarEntry::Type::Fifo:
        archive_entry_set_filetype(entry.get(), AE_IFIFO);
        break;
    }
    archive_entry_set_perm(entry.get(), e.mode);
    check(a.get(), archive_write_header(a.get(), entry.get()));
    if (e.type == TarEntry::Type::File && !e.content.empty()) {
      if (archive_write_data(a.get(), e.content.data(), e.content.size()) < 0) check(a.get(), ARCHIVE_FATAL);
    }
  }
  check(a.get(), archive_write_close(a.get()));
  return out;
}

}  // namespace velk::testing

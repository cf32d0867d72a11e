#include "daemon/gateway/session_snapshot.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <sys/syscall.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include <gtest/gtest.h>

#include "daemon/foundation/system_root.h"
#include "testing/syscall_pause.h"
#include "testing/temp_dir.h"

namespace velk::daemon::gateway {
namespace {

using reports::CompleteGatewayTurnGeneratedFile;

namespace fs = std::filesystem;

class SessionSnapshotTest : public ::testing::Test {
 protected:
  fs::path home() const { return root_ / "var/lib/velk-ondrel/setup/runtime/ondrel/data"; }
  fs::path sessions() const { return home() / ".velk_data/Sessions"; }
  void write(const fs::path& path, std::string_view content) const {
    fs::create_directories(path.parent_path());
    testing::write_file(path, content);
  }
  // Sets the modification time to a fixed instant, so that a later change is always seen.
  static void set_mtime(const fs::path& path, std::int64_t seconds, long nanos = 0) {
    const timespec times[2] = {{seconds, nanos}, {seconds, nanos}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
  }
  GatewaySessionFileSnapshot snapshot(std::string_view session_id) const {
    auto taken = capture_gateway_session_file_snapshot_for_turn(session_id);
    EXPECT_TRUE(taken) << taken.error().to_string();
    return taken ? *taken : GatewaySessionFileSnapshot{};
  }

  testing::TempDir root_{"velk-session-snapshot"};
  foundation::ScopedSystemRoot system_root_{root_.path()};
};

TEST_F(SessionSnapshotTest, ReportsNewAndChangedFilesInByteOrderWithTheirContentTypes) {
  const fs::path folder = sessions() / "S";
  for (const char* name : {"unchanged.txt", "grown.txt", "touched.txt", "deleted.txt"}) {
    write(folder / name, "same");
    set_mtime(folder / name, 1'700'000'000, 123'000'000);
  }
  const GatewaySessionFileSnapshot before = snapshot(" S ");
  ASSERT_EQ(before.size(), 4u);
  EXPECT_EQ(before.at("touched.txt"), (GatewaySessionFileSnapshotEntry{1'700'000'000'123, 4}));

  write(folder / "grown.txt", "longer");
  set_mtime(folder / "grown.txt", 1'700'000'000, 123'000'000);
  set_mtime(folder / "touched.txt", 1'700'000'000, 124'000'000);
  write(folder / "unchanged.txt", "SAME");  // rewritten: same length, same time
  set_mtime(folder / "unchanged.txt", 1'700'000'000, 123'999'000);
  fs::remove(folder / "deleted.txt");
  write(folder / "report.md", "# r");
  write(folder / ".env", "A=1");
  write(folder / "x.tar.gz", "gz");
  write(folder / "A.PDF", "pdf");
  write(folder / "sub/deep.md", "deep");
  write(folder / "sub.txt", "s");
  write(folder / "empty.json", "");
  write(folder / "trailing.", "t");
  fs::create_directories(folder / "empty-folder");
  fs::create_symlink(folder / "report.md", folder / "link.md");
  fs::create_directory_symlink(folder / "sub", folder / "linked-folder");

  const auto files = build_gateway_turn_generated_files(" S ", before, snapshot(" S "));
  const std::vector<CompleteGatewayTurnGeneratedFile> expected = {
      {".velk_data/Sessions/S/.env", "application/octet-stream", 3},
      {".velk_data/Sessions/S/A.PDF", "application/pdf", 3},
      {".velk_data/Sessions/S/empty.json", "application/json", 0},
      {".velk_data/Sessions/S/grown.txt", "text/plain", 6},
      {".velk_data/Sessions/S/report.md", "text/markdown", 3},
      {".velk_data/Sessions/S/sub.txt", "text/plain", 1},
      {".velk_data/Sessions/S/sub/deep.md", "text/markdown", 4},
      {".velk_data/Sessions/S/touched.txt", "text/plain", 4},
      {".velk_data/Sessions/S/trailing.", "application/octet-stream", 1},
      {".velk_data/Sessions/S/x.tar.gz", "application/octet-stream", 2},
  };
  EXPECT_EQ(files, expected);
}

TEST_F(SessionSnapshotTest, SessionFoldersThatNameNothingOrLeadElsewhere) {
  write(home() / "inside/f.txt", "in");
  write(root_ / "outside/secret.txt", "out");
  write(sessions() / "plain-file", "not a folder");
  fs::create_directories(sessions());
  fs::create_directory_symlink(home() / "inside", sessions() / "to-inside");
  fs::create_directory_symlink(root_ / "outside", sessions() / "to-outside");
  write(sessions() / "a/b/c.txt", "nested");
  write(home() / ".velk_data/loose.txt", "beside Sessions");

  struct Case {
    std::string session_id;
    std::vector<std::string> files;  // relative paths, when it succeeds
    std::string error;               // the error's text start, when it fails
  };
  const std::vector<Case> cases = {
      {"..", {}, ""},
      {" . ", {}, ""},
      {"a/b", {}, ""},
      {"a\\b", {}, ""},
      {"   ", {}, ""},
      {"missing", {}, ""},
      {"to-inside", {"f.txt"}, ""},
      {"a", {"b/c.txt"}, ""},
      {"to-outside", {}, "resolved path escapes the Ondrel Home root"},
      {"plain-file", {}, "I/O error: "},
  };
  for (const Case& c : cases) {
    auto taken = capture_gateway_session_file_snapshot_for_turn(c.session_id);
    if (c.error.empty()) {
      ASSERT_TRUE(taken) << c.session_id << ": " << taken.error().to_string();
      std::vector<std::string> keys;
      for (const auto& [key, entry] : *taken) keys.push_back(key);
      EXPECT_EQ(keys, c.files) << c.session_id;
    } else {
      ASSERT_FALSE(taken) << c.session_id;
      EXPECT_TRUE(taken.error().to_string().starts_with(c.error)) << c.session_id << ": " << taken.error().to_string();
    }
  }
}

TEST_F(SessionSnapshotTest, AFolderSwappedOrRemovedBetweenItsStatAndItsOpenFailsTheWholeSnapshot) {
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> change;
  };
  const std::vector<Case> cases = {
      {"swapped for a link", [&](const fs::path& sub) {
         fs::remove_all(sub);
         fs::create_directory_symlink(root_.path(), sub);
       }},
      {"removed", [](const fs::path& sub) { fs::remove_all(sub); }},
  };
  for (const Case& c : cases) {
    const fs::path folder = sessions() / c.name;
    write(folder / "sub/b.txt", "b");
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    // The first stat is the listing's own check of its folder, the second the entry's.
    int stats = 0;
    const int code = testing::run_pausing_after_syscalls(
        [&] {
          GatewaySessionFileSnapshot snapshot;
          auto walked = collect_gateway_session_file_snapshot(fd, "", snapshot);
          if (walked) return 1;
          return walked.error().kind() == foundation::DaemonError::Kind::Io && snapshot.empty() ? 0 : 2;
        },
        {SYS_newfstatat}, [&] {
          if (++stats == 2) c.change(folder / "sub");
        });
    ::close(fd);
    EXPECT_EQ(code, 0) << c.name;
    EXPECT_EQ(stats, 2) << c.name;
  }
}

TEST(GatewayGeneratedFileContentType, ByTheLastExtensionInAnyCase) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"a.md", "text/markdown"},        {"d/A.SH", "text/x-shellscript"}, {"x.ts", "text/plain"},
      {"x.csv", "text/csv"},            {"x.css", "text/css"},            {"x.gif", "image/gif"},
      {"x.htm", "text/html"},           {"x.jpg", "image/jpeg"},          {"x.log", "text/plain"},
      {"x.sql", "text/plain"},          {"x.txt", "text/plain"},          {"x.pdf", "application/pdf"},
      {"x.png", "image/png"},           {"x.xml", "application/xml"},     {"x.yml", "application/yaml"},
      {"x.zip", "application/zip"},     {"x.html", "text/html"},          {"x.jpeg", "image/jpeg"},
      {"x.json", "application/json"},   {"x.text", "text/plain"},         {"x.toml", "application/toml"},
      {"x.webp", "image/webp"},         {"x.yaml", "application/yaml"},   {"x.tar.gz", "application/octet-stream"},
      {".md", "application/octet-stream"}, {"md", "application/octet-stream"}, {"x.", "application/octet-stream"},
      {"d.md/plain", "application/octet-stream"}, {"x.exe", "application/octet-stream"},
  };
  for (const auto& [path, type] : cases) EXPECT_EQ(gateway_generated_file_content_type(path), type) << path;
}

}  // namespace
}  // namespace velk::daemon::gateway
